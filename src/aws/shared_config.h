// The shared AWS files: the config file (sections "[default]" and "[profile name]") and the
// credentials file (sections "[name]"), read into profiles of key/value pairs; indented lines
// under a key with an empty value are its sub-keys ("key.sub"). A profile merges the config
// file's section with the credentials file's, whose values win. Errors name the file and the
// line number, never the line's text (it may hold a secret). Immutable after loading;
// thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/environment.h"
#include "base/result.h"

namespace tarnix::aws {

using Profile = std::map<std::string, std::string>;

enum class SharedFileKind { kConfig, kCredentials };

// Sections of one file by profile name (config-file "profile " prefixes removed; other
// prefixed sections such as "sso-session x" keep their full name).
base::Result<std::map<std::string, Profile>> ParseSharedFile(std::string_view text,
                                                             SharedFileKind kind,
                                                             std::string_view path);

class SharedFiles {
 public:
  // Reads the files. A missing file is skipped unless it is listed in `required`; an
  // unreadable or malformed one fails.
  static base::Result<SharedFiles> Load(const std::vector<std::string>& config_files,
                                        const std::vector<std::string>& credentials_files,
                                        const std::vector<std::string>& required = {});
  // The files named by AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE (defaults under
  // $HOME/.aws), or `credentials_files` when not empty (those are then required).
  static base::Result<SharedFiles> LoadFromEnvironment(
      const Environment& env, const std::vector<std::string>& credentials_files = {});

  // The merged profile, or nullopt when neither file has it.
  std::optional<Profile> Get(const std::string& name) const;

 private:
  std::map<std::string, Profile> config_;
  std::map<std::string, Profile> credentials_;
};

}  // namespace tarnix::aws
