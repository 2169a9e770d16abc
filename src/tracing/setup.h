// Process-wide tracing set-up: reading the OV_INSTANCE_OTLP_* configuration, building the
// exporting tracer provider (OTLP/gRPC, batching, parent-based sampling), installing it with
// the propagator as the process-wide pair, the default tracer of the request framework, and the
// shutdown at exit. Set-up runs once before serving; the installed provider, propagator and
// default tracer are read concurrently afterwards (guarded by a lock).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "log/log.h"
#include "tracing/export.h"
#include "tracing/propagation.h"
#include "tracing/sdk.h"
#include "tracing/trace.h"

namespace tarnix::tracing {

// The instrumentation name of the fallback default tracer (used while tracing is off).
inline constexpr std::string_view kFrameworkInstrumentationName = "tarnix/backend";
// The span attribute that joins root spans with profiles: the span ID in hexadecimal.
inline constexpr std::string_view kProfileIdAttribute = "pyroscope.profile.id";

// Environment lookup: the value, or nullopt when the variable is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// What the tracer needs from the plugin's build information.
struct BuildInfo {
  std::string plugin_id;
  std::string version;
};
using BuildInfoGetter = std::function<base::Result<BuildInfo>()>;

// The OV_INSTANCE_OTLP_* variables as read.
struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 1.0;
  std::string sampler_remote_url;
  bool Enabled() const { return !address.empty(); }
};

// Reads the configuration. When the address variable is present (even empty) the other four
// are read, and a sampler parameter that is missing or not a float becomes 1.0 with the warning
// "Could not parse sampler param to float, defaulting to 1.0".
TracingConfig ReadTracingConfig(const EnvLookup& env, const log::Logger& logger);

struct SetupOptions {
  // Default: the process environment.
  EnvLookup env;
  // Default: a getter that fails ("build info was not set when this was compiled").
  BuildInfoGetter build_info;
  // Default: log::DefaultLogger().
  log::LoggerSharedPtr logger;
  // Batching of the exporting provider.
  BatchOptions batch;
};

// Configures tracing from the environment and installs the process-wide provider, propagator
// and default tracer. Errors: "new trace provider: %w", "new propagator format: %w".
base::Error SetupTracer(std::string_view plugin_id, const Attributes& custom_attributes,
                        const SetupOptions& options = {});

// A no-op provider for an empty address; otherwise an SdkTracerProvider exporting over
// OTLP/gRPC with a batching processor and a parent-based sampler whose root sampler follows
// `sampler_type` ("" or "const", "probabilistic", "rateLimiting", "remote"). Errors:
// "new otel exporter: %w", "new otel SamplerType: %w".
base::Result<TracerProviderSharedPtr> NewTracerProvider(
    std::string_view address, std::string_view sampler_type, double sampler_param,
    std::string_view remote_url, std::string_view remote_service_name,
    const Attributes& resource_attributes, const BatchOptions& batch = {});

// The root sampler for a sampler type (without the parent-based wrapper).
base::Result<SamplerSharedPtr> NewRootSampler(std::string_view sampler_type, double sampler_param,
                                              std::string_view remote_url,
                                              std::string_view remote_service_name);

// The resource attributes: service.name, service.version, the custom attributes, then the
// process runtime and telemetry SDK descriptions (a later key replaces an earlier one).
Attributes ResourceAttributes(std::string_view plugin_id, std::string_view version,
                              const Attributes& custom_attributes);

// Installs both process-wide.
void InitGlobalTracerProvider(TracerProviderSharedPtr provider,
                              TextMapPropagatorConstSharedPtr propagator);
// The installed provider (a no-op provider until one is installed).
TracerProviderSharedPtr GetTracerProvider();

// A tracer whose Start behaves as `inner`'s and then sets "tenant_id" on the new span when the
// new context carries a tenant ID.
TracerSharedPtr NewTenantTracer(TracerSharedPtr inner);

// The process-wide tracer for request spans: the one installed by SetupTracer when it enabled
// tracing, otherwise (made once) a tenant tracer named kFrameworkInstrumentationName over the
// installed provider.
TracerSharedPtr DefaultTracer();
// Replaces the default tracer (SetupTracer does this; nullptr restores the fallback).
void SetDefaultTracer(TracerSharedPtr tracer);

// Marks the span failed with the error's message, records the error on it, returns the error.
base::Error Error(const SpanSharedPtr& span, const base::Error& error);

// At exit: when the installed provider is one made by NewTracerProvider, logs "Closing tracing"
// at debug and shuts it down within 5 seconds (flushing batched spans); a failure is logged as
// "error while shutting down tracer". Returns the shutdown error.
base::Error CloseTracing(const log::LoggerSharedPtr& logger = nullptr);

}  // namespace tarnix::tracing
