// The plugin's "plugin.json" as the standalone mode reads it: finding the plugin directory (the
// directory of the "plugin.json" whose "id" is the plugin ID) below a start directory, and
// reading the name of the plugin's executable from it. Functions only; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::grpcplugin {

// Where the search starts: `cwd`, or its parent when the last path element of `cwd` is "pkg";
// then its "dist" subdirectory when there is one.
std::string StandaloneStartDir(const std::string& cwd);

// Walks the tree below `start` in lexical order (symbolic links to directories are not
// followed) and returns the directory of the first "plugin.json" that is not a directory and
// whose member "id" is the non-empty text `plugin_id`; files that cannot be read or parsed are
// skipped. A directory that cannot be read ends the walk: the line log "findPluginDir error:
// <error>" is written and the result is not found. Not found: "plugin directory not found for
// plugin ID: <plugin_id>".
base::Result<std::string> FindPluginDir(const std::string& start, std::string_view plugin_id);

// The member "executable" of `dir`/plugin.json. Errors: the read or parse failure of the file;
// "plugin.json is missing: executable" when the member is missing, not a text or empty.
base::Result<std::string> ReadPluginExecutable(const std::string& dir);

// The executable name of the plugin in `dir`: the member "executable" of `dir`/plugin.json, or
// else that of `dir`/datasource/plugin.json, which must start with "../" (removed; otherwise
// "datasource should reference executable in root folder"). When both fail, the first failure.
base::Result<std::string> FindPluginExecutable(const std::string& dir);

}  // namespace tarnix::grpcplugin
