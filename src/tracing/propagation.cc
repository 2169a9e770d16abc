/*
 * Carries trace identity and baggage between processes by writing them to, and reading them from,
 * text headers. Inject takes the span context or baggage out of a base::Context and sets headers
 * on a carrier; Extract does the reverse and returns the context it was given when the header is
 * absent or malformed, so bad input does not fail a request. The W3C, baggage and Jaeger formats
 * are separate propagators, and a composite runs several in order. Carriers adapt header maps and
 * gRPC metadata to the same interface. One process-wide propagator, guarded by a mutex, is shared
 * through GetTextMapPropagator and SetTextMapPropagator.
 */
#include "tracing/propagation.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "base/http_header.h"

namespace tarnix::tracing {
namespace {

const base::ContextKey<Baggage> kBaggageKey("tracing.baggage");
// Jaeger's debug bit has no place in the SpanContext built here, so Extract stores it under this
// key and Inject reads it back to pass it on.
const base::ContextKey<bool> kJaegerDebugKey("tracing.jaeger_debug");

constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr std::string_view kBaggageHeader = "baggage";
constexpr std::string_view kUberTraceId = "uber-trace-id";

// Stricter than HexDigit, which takes both cases: traceparent allows lower case only, while
// percent escapes and Jaeger flags may use either.
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns a view into the same storage, without the spaces and tabs at both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a,,b" gives three parts and "" gives one empty part, so callers decide
// what an empty part means. The views point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// W3C tracestate: at most 32 list members "key=value"; an invalid header is ignored as a whole.
std::string ParseTraceState(std::string_view header) {
  // Rebuilt from the accepted members, which drops padding and empty entries: "a=1, ,b=2" becomes
  // "a=1,b=2".
  std::string out;
  int members = 0;
  for (std::string_view m : Split(header, ',')) {
    m = Trim(m);
    if (m.empty()) continue;
    size_t eq = m.find('=');
    // Refuses in turn an empty key, a missing '=' and an empty value.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == m.size()) return {};
    std::string_view key = m.substr(0, eq), value = m.substr(eq + 1);
    if (key.size() > 256 || value.size() > 256) return {};
    for (char c : key) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == '*' || c == '/' || c == '@';
      if (!ok) return {};
    }
    for (char c : value) {
      // Also refuses bytes from 0x80 up: they are negative where char is signed and above 0x7e
      // where it is not. The split is at the first '=', so "a=b=c" fails here on the second.
      if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return {};
    }
    // Counts members after empty ones are skipped; the 33rd discards those already collected.
    if (++members > 32) return {};
    if (!out.empty()) out += ',';
    out.append(m);
  }
  return out;
}

// Relies on the fixed layout of traceparent: version at 0-1, trace id at 3-34, span id at 36-51,
// flags at 53-54, and dashes at 2, 35 and 52, which makes 55 characters.
class TraceContext : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    std::string v =
        "00-" + sc.trace_id().Hex() + "-" + sc.span_id().Hex() + (sc.IsSampled() ? "-01" : "-00");
    carrier.Set(kTraceparent, v);
    if (!sc.trace_state().empty()) carrier.Set(kTracestate, sc.trace_state());
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    std::string h = carrier.Get(kTraceparent);
    // Comes first because the checks below index up to position 54 without further bounds tests.
    if (h.size() < 55) return ctx;
    std::string_view v(h);
    if (!IsLowerHex(v[0]) || !IsLowerHex(v[1]) || v[2] != '-') return ctx;
    int version = HexDigit(v[0]) * 16 + HexDigit(v[1]);
    // Version "ff" is forbidden by the W3C format.
    if (version == 255) return ctx;
    // Version 00 must be exactly 55 characters. Higher versions may append fields, provided a dash
    // follows the flags, so "01-...-01-extra" is read by its first 55 characters.
    if (version == 0 && v.size() != 55) return ctx;
    if (version > 0 && v.size() > 55 && v[55] != '-') return ctx;
    if (v[35] != '-' || v[52] != '-') return ctx;
    auto trace_id = TraceID::FromHex(v.substr(3, 32));
    auto span_id = SpanID::FromHex(v.substr(36, 16));
    // The flag digits are checked before HexDigit is used on them, since its -1 for a bad
    // character would corrupt the computed byte.
    if (!trace_id || !span_id || !IsLowerHex(v[53]) || !IsLowerHex(v[54])) return ctx;
    uint8_t flags = static_cast<uint8_t>(HexDigit(v[53]) * 16 + HexDigit(v[54]));
    // Keeps just the sampled bit of the flags. A rejected tracestate becomes "" and does not
    // invalidate the traceparent; the final true marks the context as remote.
    SpanContext sc(*trace_id, *span_id, flags & kTraceFlagsSampled,
                   ParseTraceState(carrier.Get(kTracestate)), true);
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, sc);
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceparent), std::string(kTracestate)};
  }
};

class BaggageProp : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const Baggage* b = ctx.Value(kBaggageKey);
    if (b == nullptr || b->empty()) return;
    carrier.Set(kBaggageHeader, FormatBaggage(*b));
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    std::string h = carrier.Get(kBaggageHeader);
    if (h.empty()) return ctx;
    auto b = ParseBaggage(h);
    // One bad member makes ParseBaggage fail for the whole header, and baggage already in ctx then
    // stays. On success the parsed baggage takes its place.
    if (!b.ok() || b->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*b));
  }
  std::vector<std::string> Fields() const override { return {std::string(kBaggageHeader)}; }
};

// Decodes %XX escapes and '+' as a space, so an encoded "1%3A2" becomes "1:2". A truncated or
// non-hex escape sets *ok to false and returns "".
std::string QueryUnescape(std::string_view s, bool* ok) {
  std::string out;
  *ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *ok = false;
        return {};
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment skips the '%'.
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Uses the single header "trace:span:parent:flags" in hex. The parent field is written as 0 and
// not read back.
class Jaeger : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    const bool* debug = ctx.Value(kJaegerDebugKey);
    int flags = 0;
    if (debug && *debug) {
      // Bit 0 is sampled and bit 1 is debug, so a debug trace is also sent as sampled.
      flags = 3;
    } else if (sc.IsSampled()) {
      flags = 1;
    }
    carrier.Set(kUberTraceId, sc.trace_id().Hex() + ":" + sc.span_id().Hex() +
                                  ":0:" + base::Sprintf("%x", flags));
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    bool ok = false;
    // The parts below are views into this string, so it has to stay alive until they have been
    // used.
    std::string value = QueryUnescape(carrier.Get(kUberTraceId), &ok);
    if (!ok || value.empty()) return ctx;
    std::vector<std::string_view> parts = Split(value, ':');
    if (parts.size() != 4) return ctx;
    TraceID trace_id;
    SpanID span_id;
    if (!parts[0].empty()) {
      if (parts[0].size() > 32) return ctx;
      // Jaeger senders may drop leading zeros, so short ids are padded on the left: "1f" becomes
      // 30 zeros followed by "1f". An empty part leaves the default id, and IsValid decides below.
      auto id = TraceID::FromHex(std::string(32 - parts[0].size(), '0') + std::string(parts[0]));
      if (!id) return ctx;
      trace_id = *id;
    }
    if (!parts[1].empty()) {
      if (parts[1].size() > 16) return ctx;
      auto id = SpanID::FromHex(std::string(16 - parts[1].size(), '0') + std::string(parts[1]));
      if (!id) return ctx;
      span_id = *id;
    }
    uint8_t flags = 0;
    bool debug = false;
    if (!parts[3].empty()) {
      uint64_t f = 0;
      for (char c : parts[3]) {
        int d = HexDigit(c);
        // Testing before the multiplication prevents overflow: at the limit 2^58, times 16 plus 15
        // is still below 2^63.
        if (d < 0 || f > (uint64_t{1} << 58)) return ctx;
        f = f * 16 + static_cast<uint64_t>(d);
      }
      // Debug counts only together with sampled: "3" sets both, "1" sampled alone, and "2"
      // neither.
      if (f & 1) {
        flags = kTraceFlagsSampled;
        debug = (f & 2) != 0;
      }
    }
    SpanContext sc(trace_id, span_id, flags, "", true);
    if (!sc.IsValid()) return ctx;
    base::Context out = debug ? ctx.With(kJaegerDebugKey, true) : ctx;
    return ContextWithRemoteSpanContext(out, sc);
  }

  std::vector<std::string> Fields() const override { return {std::string(kUberTraceId)}; }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<TextMapPropagatorConstSharedPtr> members)
      : members_(std::move(members)) {}
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& m : members_) m->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    // Each member starts from the previous one's result. Members that set the same value override
    // earlier ones: with W3C then Jaeger, a valid uber-trace-id wins, while a missing one leaves
    // the W3C result in place.
    for (const auto& m : members_) out = m->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> fields;
    for (const auto& m : members_) {
      for (std::string& f : m->Fields()) {
        // Keeps the first occurrence, so the names stay in member order without duplicates.
        if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
      }
    }
    return fields;
  }
  const std::vector<TextMapPropagatorConstSharedPtr>& members() const { return members_; }

 private:
  std::vector<TextMapPropagatorConstSharedPtr> members_;
};

bool IsTokenChar(char c) {
  // Excludes controls, space, DEL and bytes from 0x80 up, whether char is signed or not.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// The gaps in the ranges are the double quote, comma, semicolon and backslash. '%' is included, so
// both the parser and the formatter must treat it separately.
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
std::mutex& GlobalMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Call with GlobalMu held. It starts as an empty composite, which does nothing, and
// SetTextMapPropagator keeps it non-null.
TextMapPropagatorConstSharedPtr& GlobalPropagator() {
  static TextMapPropagatorConstSharedPtr* p =
      new TextMapPropagatorConstSharedPtr(CompositePropagator({}));
  return *p;
}

// Header-map helpers for the three map shapes.
template <class Map>
struct MapOps;

template <>
struct MapOps<std::multimap<std::string, std::string>> {
  using M = std::multimap<std::string, std::string>;
  static std::string Get(const M& m, std::string_view key) {
    // A linear scan is needed because the map orders its keys by case, so find() would miss other
    // spellings of a header.
    for (const auto& [k, v] : m)
      if (base::EqualFoldAscii(k, key)) return v;
    return {};
  }
  static void Set(M& m, std::string_view key, std::string_view value) {
    // Removes the existing spellings first, so "traceparent" and "TraceParent" do not both survive
    // beside the new value. erase returns the next iterator, which keeps the loop valid.
    for (auto it = m.begin(); it != m.end();) {
      it = base::EqualFoldAscii(it->first, key) ? m.erase(it) : std::next(it);
    }
    m.emplace(base::CanonicalHeaderKey(key), std::string(value));
  }
};

template <>
struct MapOps<std::map<std::string, std::string>> {
  using M = std::map<std::string, std::string>;
  static std::string Get(const M& m, std::string_view key) {
    for (const auto& [k, v] : m)
      if (base::EqualFoldAscii(k, key)) return v;
    return {};
  }
  static void Set(M& m, std::string_view key, std::string_view value) {
    for (auto it = m.begin(); it != m.end();) {
      it = base::EqualFoldAscii(it->first, key) ? m.erase(it) : std::next(it);
    }
    m[base::CanonicalHeaderKey(key)] = std::string(value);
  }
};

template <>
struct MapOps<std::map<std::string, std::vector<std::string>>> {
  using M = std::map<std::string, std::vector<std::string>>;
  static std::string Get(const M& m, std::string_view key) {
    // A name with an empty value list is passed over, and the scan goes on to other spellings of
    // it.
    for (const auto& [k, v] : m)
      if (base::EqualFoldAscii(k, key) && !v.empty()) return v.front();
    return {};
  }
  static void Set(M& m, std::string_view key, std::string_view value) {
    for (auto it = m.begin(); it != m.end();) {
      it = base::EqualFoldAscii(it->first, key) ? m.erase(it) : std::next(it);
    }
    m[base::CanonicalHeaderKey(key)] = {std::string(value)};
  }
};

}  // namespace

template <class Map>
std::string HeaderCarrier<Map>::Get(std::string_view key) const {
  return MapOps<Map>::Get(headers_, key);
}
template <class Map>
void HeaderCarrier<Map>::Set(std::string_view key, std::string_view value) {
  MapOps<Map>::Set(headers_, key, value);
}
template <class Map>
std::vector<std::string> HeaderCarrier<Map>::Keys() const {
  std::vector<std::string> keys;
  for (const auto& kv : headers_) {
    // Equal keys are adjacent in a sorted map, so comparing with the last one removes the repeats
    // of a multimap. Spellings that differ in case are listed separately.
    if (keys.empty() || keys.back() != kv.first) keys.push_back(kv.first);
  }
  return keys;
}

// The member definitions live in this source file, so these instantiations are what other files
// link against. A new map shape needs a MapOps specialization as well as a line here.
template class HeaderCarrier<std::multimap<std::string, std::string>>;
template class HeaderCarrier<std::map<std::string, std::string>>;
template class HeaderCarrier<std::map<std::string, std::vector<std::string>>>;

std::string GRPCMetadataReader::Get(std::string_view key) const {
  for (const auto& [k, v] : md_) {
    // gRPC's string_ref need not end in NUL, so its length is passed along with the pointer.
    if (base::EqualFoldAscii(std::string_view(k.data(), k.size()), key)) {
      return std::string(v.data(), v.size());
    }
  }
  return {};
}

std::vector<std::string> GRPCMetadataReader::Keys() const {
  std::vector<std::string> keys;
  for (const auto& kv : md_) {
    std::string k(kv.first.data(), kv.first.size());
    if (keys.empty() || keys.back() != k) keys.push_back(std::move(k));
  }
  return keys;
}

void GRPCClientContextWriter::Set(std::string_view key, std::string_view value) {
  std::string k(key);
  // gRPC requires lower-case metadata keys. The cast to unsigned char avoids undefined behaviour
  // in tolower for negative char values.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Adds an entry and does not replace an earlier one; gRPC requires this before the call is
  // started.
  ctx_.AddMetadata(k, std::string(value));
}

// The propagators hold no state of their own, so one shared instance serves all callers and
// threads; it is never deleted.
TextMapPropagatorConstSharedPtr TraceContextPropagator() {
  static const TextMapPropagatorConstSharedPtr* p =
      new TextMapPropagatorConstSharedPtr(std::make_shared<TraceContext>());
  return *p;
}
TextMapPropagatorConstSharedPtr BaggagePropagator() {
  static const TextMapPropagatorConstSharedPtr* p =
      new TextMapPropagatorConstSharedPtr(std::make_shared<BaggageProp>());
  return *p;
}
TextMapPropagatorConstSharedPtr JaegerPropagator() {
  static const TextMapPropagatorConstSharedPtr* p =
      new TextMapPropagatorConstSharedPtr(std::make_shared<Jaeger>());
  return *p;
}
TextMapPropagatorConstSharedPtr CompositePropagator(
    std::vector<TextMapPropagatorConstSharedPtr> members) {
  return std::make_shared<Composite>(std::move(members));
}

std::vector<TextMapPropagatorConstSharedPtr> PropagatorMembers(
    const TextMapPropagatorConstSharedPtr& p) {
  // The cast gives null for a null pointer as well as for other propagator types, so both return
  // an empty list.
  if (auto* c = dynamic_cast<const Composite*>(p.get())) return c->members();
  return {};
}

std::string PropagatorName(const TextMapPropagatorConstSharedPtr& p) {
  if (dynamic_cast<const Composite*>(p.get())) return "composite";
  if (dynamic_cast<const TraceContext*>(p.get())) return "tracecontext";
  if (dynamic_cast<const BaggageProp*>(p.get())) return "baggage";
  if (dynamic_cast<const Jaeger*>(p.get())) return "jaeger";
  return "unknown";
}

// Entries must match exactly, without surrounding spaces. "" gives W3C plus baggage, "jaeger"
// gives that propagator alone, and "w3c,jaeger" gives a composite of the two without baggage.
base::Result<TextMapPropagatorConstSharedPtr> NewTextMapPropagator(std::string_view list) {
  std::vector<TextMapPropagatorConstSharedPtr> members;
  for (std::string_view entry : Split(list, ',')) {
    if (entry.empty()) continue;
    if (entry == "w3c") {
      members.push_back(TraceContextPropagator());
    } else if (entry == "jaeger") {
      members.push_back(JaegerPropagator());
    } else {
      return errors::Errorf("unsupported OpenTelemetry propagator: %q", entry);
    }
  }
  if (members.empty()) return CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
  if (members.size() == 1) return members.front();
  return CompositePropagator(std::move(members));
}

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage) {
  return ctx.With(kBaggageKey, std::move(baggage));
}

Baggage BaggageFromContext(const base::Context& ctx) {
  const Baggage* b = ctx.Value(kBaggageKey);
  return b ? *b : Baggage();
}

// "a=b%20c;p=1" yields key "a", value "b c" and properties "p=1". The first invalid member fails
// the whole header.
base::Result<Baggage> ParseBaggage(std::string_view header) {
  if (header.size() > 8192) return errors::New("baggage: header too long");
  Baggage out;
  for (std::string_view m : Split(header, ',')) {
    std::string_view member = m;
    std::string_view props;
    // Properties are cut off before the search for '=', so an '=' inside them is not taken for the
    // one between key and value.
    if (size_t semi = member.find(';'); semi != std::string_view::npos) {
      props = Trim(member.substr(semi + 1));
      member = member.substr(0, semi);
    }
    size_t eq = member.find('=');
    // An empty member, such as the one after a trailing comma, has no '=' and is an error here,
    // whereas ParseTraceState skips it.
    if (eq == std::string_view::npos) return errors::New("baggage: invalid member");
    std::string_view key = Trim(member.substr(0, eq));
    std::string_view raw = Trim(member.substr(eq + 1));
    if (key.empty()) return errors::New("baggage: invalid key");
    for (char c : key)
      if (!IsTokenChar(c)) return errors::New("baggage: invalid key");
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      // Must be tested before IsBaggageOctet, which accepts '%' and would let an escape through
      // undecoded.
      if (c == '%') {
        int hi = i + 1 < raw.size() ? HexDigit(raw[i + 1]) : -1;
        int lo = i + 2 < raw.size() ? HexDigit(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return errors::New("baggage: invalid value");
        value += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if (IsBaggageOctet(c)) {
        value += static_cast<char>(c);
      } else {
        return errors::New("baggage: invalid value");
      }
    }
    out.push_back({std::string(key), std::move(value), std::string(props)});
    // Tested after the insertion, so 180 members pass and the 181st fails.
    if (out.size() > 180) return errors::New("baggage: too many members");
  }
  return out;
}

std::string FormatBaggage(const Baggage& baggage) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const BaggageMember& m : baggage) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    for (unsigned char c : m.value) {
      // Escaping '%' itself, as %25, lets ParseBaggage restore the value exactly. Keys and
      // properties are written as they are, without escaping.
      if (IsBaggageOctet(c) && c != '%') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // High digit first: a space, 0x20, becomes "%20". c is unsigned, so both indexes stay
        // within 0 to 15.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    if (!m.properties.empty()) {
      out += ';';
      out += m.properties;
    }
  }
  return out;
}

TextMapPropagatorConstSharedPtr GetTextMapPropagator() {
  std::lock_guard<std::mutex> lock(GlobalMu());
  // Returns a copy of the shared pointer made under the lock, so the caller can go on using it
  // after another thread sets a new one.
  return GlobalPropagator();
}

void SetTextMapPropagator(TextMapPropagatorConstSharedPtr propagator) {
  std::lock_guard<std::mutex> lock(GlobalMu());
  // Null installs an empty composite, so users of the global propagator need no null check.
  GlobalPropagator() = propagator ? std::move(propagator) : CompositePropagator({});
}

}  // namespace tarnix::tracing
