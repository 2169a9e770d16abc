// The configuration reference of README.md against the code: the keys of its two option
// tables are exactly the keys the settings parsers look up (the HTTP client's settings, the
// Prometheus options and the data source object's own), so the documentation and the code
// cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "httpclient/settings.h"
#include "plugin/datasource.h"
#include "prometheus/models/options.h"

namespace tarnix {
namespace {

// The backticked keys of the first column of the table under the heading that starts with
// `heading`.
std::vector<std::string> TableKeys(const std::string& readme, const std::string& heading) {
  std::istringstream in(readme);
  std::string line;
  bool under = false, in_table = false;
  std::vector<std::string> keys;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      if (under) break;
      under = line.rfind(heading, 0) == 0;
      continue;
    }
    if (!under) continue;
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::string cell = line.substr(1, line.find('|', 1) - 1);
    size_t a = cell.find('`');
    if (a == std::string::npos) continue;  // the header or the rule
    size_t b = cell.find('`', a + 1);
    EXPECT_NE(b, std::string::npos) << line;
    keys.push_back(cell.substr(a + 1, b - a - 1));
  }
  return keys;
}

std::string Readme() {
  std::ifstream in(std::string(TARNIX_SOURCE_DIR) + "/README.md");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Duplicates(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::vector<std::string> d;
  for (size_t i = 1; i < v.size(); i++) {
    if (v[i] == v[i - 1]) d.push_back(v[i]);
  }
  return d;
}

// The keys on one side only, for a message that says what to fix.
std::string Difference(const std::vector<std::string>& documented,
                       const std::set<std::string>& read) {
  std::string out;
  std::set<std::string> doc(documented.begin(), documented.end());
  for (const auto& k : doc) {
    if (!read.count(k)) out += "\n  documented, but no parser reads it: " + k;
  }
  for (const auto& k : read) {
    if (!doc.count(k)) out += "\n  read by a parser, but not documented: " + k;
  }
  return out;
}

TEST(ConfigurationReference, OptionTablesMatchTheParsers) {
  const std::string readme = Readme();
  ASSERT_FALSE(readme.empty()) << "cannot read README.md";

  httpclient::SettingsKeyList http = httpclient::SettingsKeys();
  std::set<std::string> json(http.json_data.begin(), http.json_data.end());
  for (const std::string& k : prometheus::models::PromOptionKeys()) json.insert(k);
  for (std::string_view k : plugin::kDatasourceOptionKeys) json.emplace(k);
  // The parsers really read something: a broken recording would make both sides empty.
  EXPECT_TRUE(json.count("httpMethod") && json.count("sigV4Auth") && json.count("timeout") &&
              json.count("httpHeaderName<n>") && json.count("sigv4Service"));

  std::vector<std::string> documented = TableKeys(readme, "### Data source options");
  EXPECT_EQ(Duplicates(documented), std::vector<std::string>{});
  EXPECT_EQ(Difference(documented, json), "") << "the jsonData table of README.md";

  std::set<std::string> secure(http.secure.begin(), http.secure.end());
  EXPECT_TRUE(secure.count("sigV4SecretKey") && secure.count("httpHeaderValue<n>"));
  std::vector<std::string> documented_secure = TableKeys(readme, "### Secure settings");
  EXPECT_EQ(Duplicates(documented_secure), std::vector<std::string>{});
  EXPECT_EQ(Difference(documented_secure, secure), "") << "the secureJsonData table of README.md";
}

// The recording is a side channel of the parser: it must not change what the parser does
// for everyone else, and it ends with the call that made it.
TEST(ConfigurationReference, KeyRecordingLeavesParsingAlone) {
  httpclient::SettingsKeyList first = httpclient::SettingsKeys();
  httpclient::SettingsKeyList second = httpclient::SettingsKeys();
  EXPECT_EQ(first.json_data, second.json_data);
  EXPECT_EQ(first.secure, second.secure);
  auto parsed = httpclient::ParseHTTPSettings(std::string_view(R"({"timeout":5})"), {});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->timeout, std::chrono::seconds(5));
  EXPECT_EQ(prometheus::models::PromOptionKeys(), prometheus::models::PromOptionKeys());
}

}  // namespace
}  // namespace tarnix
