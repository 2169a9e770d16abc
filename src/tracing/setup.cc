/*
 * Turns the OV_INSTANCE_OTLP_* variables into a running tracer provider and holds the process-wide
 * provider and tracers. SetupTracer reads the configuration, builds the resource attributes, then
 * the sampler, exporter and batching processor, and installs the results only after the provider
 * and the propagator have both been made. Request code then takes its tracer from DefaultTracer,
 * and CloseTracing shuts the provider down at exit. The provider and both tracers share one mutex,
 * while the propagator is handed on to SetTextMapPropagator.
 */
#include "tracing/setup.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "tracing/samplers.h"

#ifndef TARNIX_TRACING_SDK_VERSION
#define TARNIX_TRACING_SDK_VERSION "0.0.0"
#endif

namespace tarnix::tracing {
namespace {

// mu guards the three pointers. The provider starts as a no-op and InitGlobalTracerProvider
// replaces null with another no-op, so readers can call it without a null check.
struct Globals {
  std::mutex mu;
  TracerProviderSharedPtr provider = std::make_shared<NoopTracerProvider>();
  TracerSharedPtr default_tracer;   // set by SetupTracer when tracing is on
  TracerSharedPtr fallback_tracer;  // made once on first use otherwise
};

// The object is never deleted, so code running late in process exit can still take the lock and
// read the pointers.
Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

// Reads a float64 in the forms a configuration value takes: decimal and
// exponent forms, "inf"/"infinity"/"nan" in any case with an optional sign.
base::Result<double> ParseFloat(const std::string& s) {
  auto syntax = [&] { return errors::Errorf("parsing %q: not a number", s); };
  // strtod skips leading white space and takes hexadecimal mantissas without an exponent; a
  // configuration value may have neither.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return syntax();
  // Parentheses are refused because strtod would accept a form such as "nan(123)".
  for (char c : s) {
    if (c == '(' || c == ')' || c == ' ') return syntax();
  }
  // The sign is removed first so that "-0x10" is caught as well as "0x10". With an exponent the
  // hexadecimal form passes: "0x1p-2" reads as 0.25.
  std::string_view unsigned_part(s);
  if (unsigned_part.front() == '+' || unsigned_part.front() == '-') unsigned_part.remove_prefix(1);
  if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' &&
      (unsigned_part[1] == 'x' || unsigned_part[1] == 'X') &&
      unsigned_part.find_first_of("pP") == std::string_view::npos) {
    return syntax();
  }
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtod leaves errno alone on success, so an ERANGE left by an earlier call would otherwise be
  // taken for this one's.
  errno = 0;
  double v = std::strtod(begin, &end);
  // strtod stops at the first character it cannot use: "0.5abc" ends after three characters and is
  // refused, as is a lone "+", where nothing is consumed.
  if (end != begin + s.size()) return syntax();
  // ERANGE can also report underflow. "1e400" comes back as infinity and is refused, while
  // "1e-400" comes back at or near zero and is accepted. A literal "inf" raises no ERANGE and
  // passes.
  if (errno == ERANGE && (v > 1 || v < -1)) {
    return errors::Errorf("parsing %q: number out of range", s);
  }
  return v;
}

// An unset EnvLookup falls back to the process environment, so callers can pass SetupOptions::env
// on unchecked.
std::optional<std::string> Lookup(const EnvLookup& env, const std::string& name) {
  return env ? env(name) : ProcessEnv(name);
}

// Absent and empty both become "". Use Lookup where the difference matters, as it does for the
// address.
std::string GetOr(const EnvLookup& env, const std::string& name) {
  return Lookup(env, name).value_or("");
}

// Keeps keys unique: a repeated key takes the new value but stays at its first position.
void SetOrReplace(Attributes& attrs, KeyValue kv) {
  for (KeyValue& a : attrs) {
    if (a.key == kv.key) {
      a.value = std::move(kv.value);
      return;
    }
  }
  attrs.push_back(std::move(kv));
}

class TenantTracer : public Tracer {
 public:
  explicit TenantTracer(TracerSharedPtr inner) : inner_(std::move(inner)) {}
  std::pair<base::Context, SpanSharedPtr> Start(const base::Context& ctx, std::string_view name,
                                                const StartOptions& options) override {
    auto result = inner_->Start(ctx, name, options);
    // The tenant is read from the context that Start returned, not from the caller's. Spans that
    // do not record are skipped, which includes the no-op span shared by the whole process.
    if (result.second->IsRecording()) {
      if (const std::string* tenant = TenantIDFromContext(result.first)) {
        result.second->SetAttribute("tenant_id", *tenant);
      }
    }
    return result;
  }

 private:
  TracerSharedPtr inner_;
};

base::Result<BuildInfo> NoBuildInfo() {
  return errors::New("build info was not set when this was compiled");
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

TracingConfig ReadTracingConfig(const EnvLookup& env, const log::Logger& logger) {
  TracingConfig cfg;
  std::optional<std::string> address = Lookup(env, "OV_INSTANCE_OTLP_ADDRESS");
  // An absent address returns the defaults without a warning. A present but empty one reads on and
  // may warn about the parameter, although Enabled() is then false.
  if (!address) return cfg;
  cfg.address = *address;
  cfg.propagation = GetOr(env, "OV_INSTANCE_OTLP_PROPAGATION");
  cfg.sampler_type = GetOr(env, "OV_INSTANCE_OTLP_SAMPLER_TYPE");
  cfg.sampler_remote_url = GetOr(env, "OV_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  std::string param = GetOr(env, "OV_INSTANCE_OTLP_SAMPLER_PARAM");
  auto parsed = ParseFloat(param);
  if (parsed.ok()) {
    cfg.sampler_param = *parsed;
  } else {
    cfg.sampler_param = 1.0;
    logger.Warn("Could not parse sampler param to float, defaulting to 1.0", "samplerParam", param,
                "error", parsed.error());
  }
  return cfg;
}

Attributes ResourceAttributes(std::string_view plugin_id, std::string_view version,
                              const Attributes& custom_attributes) {
  Attributes attrs;
  SetOrReplace(attrs, {"service.name", std::string(plugin_id)});
  SetOrReplace(attrs, {"service.version", std::string(version)});
  // The position in this sequence decides who wins: custom attributes can replace service.name and
  // service.version, but the runtime and SDK entries set afterwards replace custom ones with the
  // same key.
  for (const KeyValue& kv : custom_attributes) SetOrReplace(attrs, kv);
  SetOrReplace(attrs, {"process.runtime.name", "libstdc++"});
  SetOrReplace(attrs, {"process.runtime.version", base::Sprintf("%d", __GLIBCXX__)});
  // Takes the two-digit year out of __cplusplus: 201703 / 100 is 2017, and 2017 % 100 is 17,
  // giving "C++17".
  SetOrReplace(attrs, {"process.runtime.description",
                       std::string("C++") + base::Sprintf("%d", __cplusplus / 100 % 100) +
                           " compiled with g++ " + __VERSION__});
  SetOrReplace(attrs, {"telemetry.sdk.language", "cpp"});
  SetOrReplace(attrs, {"telemetry.sdk.name", "tarnix"});
  SetOrReplace(attrs, {"telemetry.sdk.version", TARNIX_TRACING_SDK_VERSION});
  return attrs;
}

base::Result<SamplerSharedPtr> NewRootSampler(std::string_view sampler_type, double p,
                                              std::string_view remote_url,
                                              std::string_view remote_service_name) {
  if (sampler_type.empty() || sampler_type == "const") {
    // Values beyond the ends are accepted, so 5 means on and -1 means off. Something in between,
    // such as 0.5, is an error, and so is NaN, which fails both comparisons.
    if (p >= 1) return AlwaysOnSampler();
    if (p <= 0) return AlwaysOffSampler();
    return errors::Errorf("invalid Param for const SamplerType - must be 0 or 1: %f", p);
  }
  if (sampler_type == "probabilistic") return TraceIDRatioBasedSampler(p);
  if (sampler_type == "rateLimiting")
    return SamplerSharedPtr(std::make_shared<RateLimitingSampler>(p));
  if (sampler_type == "remote") {
    RemoteSamplerOptions o;
    o.service_name = std::string(remote_service_name);
    o.url = std::string(remote_url);
    o.initial_sampler = TraceIDRatioBasedSampler(p);
    return SamplerSharedPtr(std::make_shared<RemoteSampler>(std::move(o)));
  }
  return errors::Errorf("invalid SamplerType type: %s", sampler_type);
}

base::Result<TracerProviderSharedPtr> NewTracerProvider(
    std::string_view address, std::string_view sampler_type, double sampler_param,
    std::string_view remote_url, std::string_view remote_service_name,
    const Attributes& resource_attributes, const BatchOptions& batch) {
  if (address.empty()) return TracerProviderSharedPtr(std::make_shared<NoopTracerProvider>());
  // The sampler first: a bad sampler must not leave an exporter thread behind.
  auto root = NewRootSampler(sampler_type, sampler_param, remote_url, remote_service_name);
  if (!root.ok()) return errors::Errorf("new otel SamplerType: %w", root.error());
  auto exporter = OTLPGRPCExporter::Create(OtlpExporterOptions{std::string(address)});
  // The sampler already exists here and a remote one may be polling in the background, so it is
  // shut down before the error is returned.
  if (!exporter) {
    (*root)->Shutdown();
    return errors::Errorf("new otel exporter: %w", errors::New("cannot create channel"));
  }
  TracerProviderOptions o;
  // The configured sampler decides for root spans; the parent-based wrapper lets child spans
  // follow their parent's decision.
  o.sampler = ParentBasedSampler(*root);
  o.processor = std::make_shared<BatchSpanProcessor>(exporter, batch);
  o.resource.attributes = resource_attributes;
  o.profile_id_attribute = std::string(kProfileIdAttribute);
  return TracerProviderSharedPtr(SdkTracerProvider::Create(std::move(o)));
}

base::Error SetupTracer(std::string_view plugin_id, const Attributes& custom_attributes,
                        const SetupOptions& options) {
  log::LoggerSharedPtr logger = options.logger ? options.logger : log::DefaultLogger();
  BuildInfoGetter build_info =
      options.build_info ? options.build_info : BuildInfoGetter(&NoBuildInfo);
  TracingConfig cfg = ReadTracingConfig(options.env, *logger);
  // With tracing off, the W3C propagator is still installed, and the no-op tracer hands back a
  // non-recording parent, so an incoming span context stays available to pass on. The default
  // tracer is left as it was.
  if (!cfg.Enabled()) {
    auto w3c = NewTextMapPropagator("w3c");
    InitGlobalTracerProvider(std::make_shared<NoopTracerProvider>(), *w3c);
    return {};
  }

  std::string version;
  // The getter is called once, and its result serves both the version here and the remote
  // sampler's service name below.
  auto info = build_info();
  if (!info.ok()) {
    logger->Debug("Failed to get build info", "error", info.error());
  } else {
    version = info->version;
  }
  // Covers a failed getter as well as build information with an empty version.
  if (version.empty()) version = GetOr(options.env, "OV_PLUGIN_VERSION");
  Attributes attrs = ResourceAttributes(plugin_id, version, custom_attributes);

  std::string remote_service_name;
  if (cfg.sampler_type == "remote") {
    if (!info.ok()) {
      logger->Warn("Could not get build info for remote sampler service name", "error",
                   info.error());
    } else {
      remote_service_name = info->plugin_id;
    }
    // Reached with an empty name both when the getter failed and when it returned an empty plugin
    // ID.
    if (remote_service_name.empty()) remote_service_name = "orvella-plugin";
  }

  auto provider =
      NewTracerProvider(cfg.address, cfg.sampler_type, cfg.sampler_param, cfg.sampler_remote_url,
                        remote_service_name, attrs, options.batch);
  if (!provider.ok()) return errors::Errorf("new trace provider: %w", provider.error());
  auto propagator = NewTextMapPropagator(cfg.propagation);
  if (!propagator.ok()) {
    // The provider is already running but not yet installed, so CloseTracing could not reach it.
    // It is shut down here, with a limit of 5 seconds, and the process-wide state stays untouched.
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(5));
    (void)(*provider)->Shutdown(ctx);
    cancel();
    return errors::Errorf("new propagator format: %w", propagator.error());
  }
  InitGlobalTracerProvider(*provider, *propagator);
  SetDefaultTracer(NewTenantTracer((*provider)->GetTracer(plugin_id)));

  logger->Info("Tracing enabled");
  logger->Debug("Tracing configuration", "propagation", cfg.propagation, "samplerType",
                cfg.sampler_type, "samplerParam", cfg.sampler_param, "samplerRemoteURL",
                cfg.sampler_remote_url, "samplerRemoteServiceName", remote_service_name);
  return {};
}

// The lock is released before the propagator is set, so the two are not swapped as one step;
// finish set-up before other threads rely on the pair.
void InitGlobalTracerProvider(TracerProviderSharedPtr provider,
                              TextMapPropagatorConstSharedPtr propagator) {
  {
    std::lock_guard<std::mutex> lock(G().mu);
    G().provider = provider ? std::move(provider) : std::make_shared<NoopTracerProvider>();
  }
  SetTextMapPropagator(std::move(propagator));
}

TracerProviderSharedPtr GetTracerProvider() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().provider;
}

TracerSharedPtr NewTenantTracer(TracerSharedPtr inner) {
  return std::make_shared<TenantTracer>(std::move(inner));
}

TracerSharedPtr DefaultTracer() {
  std::lock_guard<std::mutex> lock(G().mu);
  if (G().default_tracer) return G().default_tracer;
  // The fallback stays bound to the provider installed at the first such call; installing another
  // later does not rebuild it. GetTracer runs with the mutex held, so a provider must not call
  // back into the functions here that lock it.
  if (!G().fallback_tracer) {
    G().fallback_tracer = NewTenantTracer(G().provider->GetTracer(kFrameworkInstrumentationName));
  }
  return G().fallback_tracer;
}

void SetDefaultTracer(TracerSharedPtr tracer) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().default_tracer = std::move(tracer);
}

// Returns the error unchanged so that a caller can write it in a return statement. A null span or
// an ok error leaves the span alone.
base::Error Error(const SpanSharedPtr& span, const base::Error& error) {
  if (span && !error.ok()) {
    span->SetStatus(StatusCode::kError, error.Message());
    span->RecordError(error);
  }
  return error;
}

base::Error CloseTracing(const log::LoggerSharedPtr& logger_in) {
  log::LoggerSharedPtr logger = logger_in ? logger_in : log::DefaultLogger();
  TracerProviderSharedPtr provider = GetTracerProvider();
  // A no-op provider has nothing to flush, so it returns early without logging. The shared pointer
  // was copied out under the lock, which is therefore free during a shutdown that may take
  // seconds.
  if (!dynamic_cast<SdkTracerProvider*>(provider.get())) return {};
  logger->Debug("Closing tracing");
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(5));
  base::Error err = provider->Shutdown(ctx);
  cancel();
  if (!err.ok()) logger->Error("error while shutting down tracer", "error", err);
  return err;
}

}  // namespace tarnix::tracing
