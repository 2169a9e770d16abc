/*
 * Holds one fixed set of keys behind the provider interface and turns AWS expiry texts into
 * nanosecond time points. The key check runs at each Retrieve, not at construction, so a provider
 * with an empty key can be built and fails when used. ParseAWSTime reads date and time by fixed
 * position, then an optional fraction, then the zone, and rejects text left over.
 */
#include "aws/credentials.h"

#include <utility>

namespace tarnix::aws {
namespace {

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials creds) : creds_(std::move(creds)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    if (!creds_.HasKeys()) return base::Error::New("static credentials are empty");
    return creds_;
  }

 private:
  Credentials creds_;
};

// Only ever clears ok, so one flag can collect several calls and be tested once. A range past the
// end yields 0 without reading s.
int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

base::Result<base::Time> ParseAWSTime(std::string_view s) {
  bool ok = true;
  int year = Digits(s, 0, 4, ok);
  int month = Digits(s, 5, 2, ok);
  int day = Digits(s, 8, 2, ok);
  int hour = Digits(s, 11, 2, ok);
  int minute = Digits(s, 14, 2, ok);
  int second = Digits(s, 17, 2, ok);
  // Testing ok first makes the indexing legal: the read at 17 succeeds only with at least 19
  // characters, and a zone needs one more. Second 60 passes and rolls into the next minute.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return base::Error::New("invalid time " + base::Quote(s));
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // ".25" adds 2 * 100000000 + 5 * 10000000 = 250000000 ns. From the tenth digit on scale is 0,
    // so further digits are read but add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return base::Error::New("invalid time " + base::Quote(s));
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    bool zok = true;
    int oh = Digits(zone, 1, 2, zok);
    int om = Digits(zone, 4, 2, zok);
    if (!zok) return base::Error::New("invalid time " + base::Quote(s));
    // Subtracted below to reach UTC: 12:00:00+02:00 gives 7200 and so 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return base::Error::New("invalid time " + base::Quote(s));
  }
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (year < 1678 || year > 2261) return base::Error::New("time out of range " + base::Quote(s));
  int64_t secs =
      base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return base::Time(base::Duration(secs * 1000000000LL + frac_ns));
}

CredentialsProviderSharedPtr NewStaticCredentialsProvider(std::string access_key_id,
                                                          std::string secret_access_key,
                                                          std::string session_token) {
  Credentials c;
  c.access_key_id = std::move(access_key_id);
  c.secret_access_key = std::move(secret_access_key);
  c.session_token = std::move(session_token);
  c.source = "StaticCredentials";
  return std::make_shared<StaticProvider>(std::move(c));
}

}  // namespace tarnix::aws
