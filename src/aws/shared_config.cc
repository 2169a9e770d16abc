/*
 * Parses the shared AWS config and credentials files into profiles and merges them.
 * LoadFromEnvironment picks the paths, Load reads each file through ParseSharedFile into one map
 * per kind, and Get joins the two maps for a single profile name. The kinds are kept apart until
 * Get because their section headers follow different rules and credentials values take precedence.
 */
#include "aws/shared_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace tarnix::aws {
namespace {

// Carriage returns are stripped too, so files with CRLF line ends parse the same. A line of blanks
// becomes empty.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

base::Error LineError(std::string_view path, size_t line, std::string_view what) {
  return base::Error::New(base::Sprintf("shared AWS file %s: line %d: %s", base::Quote(path),
                                        static_cast<int64_t>(line), what));
}

}  // namespace

base::Result<std::map<std::string, Profile>> ParseSharedFile(std::string_view text,
                                                             SharedFileKind kind,
                                                             std::string_view path) {
  std::map<std::string, Profile> out;
  Profile* current = nullptr;
  bool skip_section = false;
  std::string parent_key;  // a key with an empty value, whose indented lines are sub-keys
  size_t line_no = 0;
  size_t pos = 0;
  // The loop also visits the text after the last newline, so a final line without one is read.
  // There nl becomes text.size(), pos ends one past it and the loop stops.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // A UTF-8 byte order mark would otherwise hide the "[" of a header on the first line.
    if (line_no == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Indentation has to be taken from the untrimmed line. raw[0] exists because the trimmed line
    // is not empty.
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    if (line[0] == '[') {
      if (line.back() != ']') return LineError(path, line_no, "unterminated section header");
      std::string_view name = Trim(line.substr(1, line.size() - 2));
      if (name.empty()) return LineError(path, line_no, "empty section name");
      skip_section = false;
      std::string key(name);
      if (kind == SharedFileKind::kConfig) {
        // The 8 is the length of "profile" plus one separator, and Trim removes further blanks:
        // "[profile  dev]" gives "dev".
        if (name.starts_with("profile ") || name.starts_with("profile\t")) {
          key = std::string(Trim(name.substr(8)));
          if (key.empty()) return LineError(path, line_no, "empty profile name");
        } else if (name != "default" && name.find(' ') == std::string_view::npos) {
          // "[name]" without the prefix is not a profile in the config file.
          skip_section = true;
        }
      }
      // A repeated header continues the earlier section, with later keys overwriting. The pointer
      // stays valid while more sections are added because std::map doesn't move its elements.
      // Clearing parent_key keeps sub-keys from crossing into the new section.
      current = &out[key];
      parent_key.clear();
      continue;
    }
    // The first "=" splits the line, so a value may contain more of them: "a = b=c" gives key "a"
    // and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return LineError(path, line_no, "expected key = value or a [section]");
    }
    if (current == nullptr) return LineError(path, line_no, "key outside of any section");
    std::string key(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    if (key.empty()) return LineError(path, line_no, "empty key");
    // Comes after the syntax checks, so a malformed line is an error even in a section whose keys
    // are ignored.
    if (skip_section) continue;
    // Keys are stored in lower case and must be looked up that way; section names and values keep
    // their case.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // After "s3 =", an indented "max = 5" is stored as "s3.max" with value "5". parent_key is left
    // alone so that the following indented lines join the same parent. An indented line without a
    // parent is an ordinary key.
    if (indented && !parent_key.empty()) {
      (*current)[parent_key + "." + key] = std::move(value);
      continue;
    }
    // Set before key is moved into the map below. A key with a value ends the nesting.
    parent_key = value.empty() ? key : "";
    (*current)[std::move(key)] = std::move(value);
  }
  return out;
}

base::Result<SharedFiles> SharedFiles::Load(const std::vector<std::string>& config_files,
                                            const std::vector<std::string>& credentials_files,
                                            const std::vector<std::string>& required) {
  SharedFiles files;
  auto load = [&](const std::string& path, SharedFileKind kind,
                  std::map<std::string, Profile>& into) -> base::Error {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      // errno is saved at once, before other calls can change it.
      int err = errno;
      bool must = std::find(required.begin(), required.end(), path) != required.end();
      // Only a file that doesn't exist may be skipped; one that exists but can't be opened, for
      // lack of permission say, fails even if not required.
      if (err == ENOENT && !must) return base::Error();
      return base::Error::New("cannot read shared AWS file " + base::Quote(path) + ": " +
                              std::strerror(err));
    }
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) {
      return base::Error::New("cannot read shared AWS file " + base::Quote(path));
    }
    auto parsed = ParseSharedFile(ss.str(), kind, path);
    if (!parsed.ok()) return parsed.error();
    for (auto& [name, profile] : *parsed) {
      // Merging is per key: a later file replaces the keys it sets and leaves the profile's others
      // in place.
      Profile& dst = into[name];
      for (auto& [k, v] : profile) dst[k] = v;
    }
    return base::Error();
  };
  for (const auto& p : config_files) {
    TARNIX_RETURN_IF_ERROR(load(p, SharedFileKind::kConfig, files.config_));
  }
  for (const auto& p : credentials_files) {
    TARNIX_RETURN_IF_ERROR(load(p, SharedFileKind::kCredentials, files.credentials_));
  }
  return files;
}

base::Result<SharedFiles> SharedFiles::LoadFromEnvironment(
    const Environment& env, const std::vector<std::string>& credentials_files) {
  std::string home = env.Get("HOME");
  std::string config = env.Get("AWS_CONFIG_FILE");
  if (config.empty() && !home.empty()) config = home + "/.aws/config";
  std::vector<std::string> creds = credentials_files;
  // Copied before the default path is added to creds, so files passed by the caller must exist
  // while the default or environment-named one may be missing.
  std::vector<std::string> required = credentials_files;
  if (creds.empty()) {
    std::string c = env.Get("AWS_SHARED_CREDENTIALS_FILE");
    if (c.empty() && !home.empty()) c = home + "/.aws/credentials";
    if (!c.empty()) creds.push_back(c);
  }
  std::vector<std::string> configs;
  // With neither AWS_CONFIG_FILE nor HOME set there is no config path, and the list stays empty.
  if (!config.empty()) configs.push_back(config);
  return Load(configs, creds, required);
}

std::optional<Profile> SharedFiles::Get(const std::string& name) const {
  auto c = config_.find(name);
  auto k = credentials_.find(name);
  if (c == config_.end() && k == credentials_.end()) return std::nullopt;
  // Merges into a copy, so the loaded maps stay unchanged. A region found only in the config
  // section survives, while a key in both takes the credentials file's value.
  Profile p;
  if (c != config_.end()) p = c->second;
  if (k != credentials_.end()) {
    for (const auto& [key, v] : k->second) p[key] = v;
  }
  return p;
}

}  // namespace tarnix::aws
