// Reads tests/promql/corpus.txt: one expression per line; "## " lines are comments; lines
// starting with "esc: " are unescaped (\n \t \r \\ \xHH).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tarnix::promql::testing {

struct CorpusCase {
  std::string text;
  int line = 0;
};

inline std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 't' || n == 'r' || n == '\\') {
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : '\\');
        i++;
        continue;
      }
      if (n == 'x' && i + 3 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The corpus; with TARNIX_PROMQL_EXTRA_CORPUS set, also the expressions of that file (same
// format), for ad-hoc runs over generated inputs.
inline std::vector<CorpusCase> LoadCorpus(const std::string& path = TARNIX_SOURCE_DIR
                                          "/tests/promql/corpus.txt") {
  std::vector<CorpusCase> cases;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    if (line.empty() || line.rfind("## ", 0) == 0) continue;
    if (line.rfind("esc: ", 0) == 0) {
      cases.push_back({Unescape(line.substr(5)), n});
    } else {
      cases.push_back({line, n});
    }
  }
  if (const char* extra = std::getenv("TARNIX_PROMQL_EXTRA_CORPUS");
      extra != nullptr && *extra != 0 && path != extra) {
    for (auto& c : LoadCorpus(extra)) cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace tarnix::promql::testing
