/*
 * Locates a plugin on disk by its ID and works out which executable it names. A caller can turn
 * its working directory into a start directory, search the tree below it, and then read the
 * executable from the directory found. The search tolerates unusable plugin.json files but stops
 * at a directory it cannot read, whereas reading the executable reports such file problems as
 * errors.
 */
#include "grpcplugin/plugin_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/net_error.h"
#include "grpcplugin/line_log.h"
#include "grpcplugin/standalone_files.h"

namespace tarnix::grpcplugin {
namespace {

// plugin.json files are small; anything beyond this is not one.
constexpr size_t kMaxPluginJSONSize = 4 << 20;

// A file that must exist, of at most kMaxPluginJSONSize bytes.
base::Result<std::string> ReadSmallFile(const std::string& path) {
  // The qualified call with a size limit picks the overload declared outside this unnamed
  // namespace. That one can return an empty optional, which is turned into an ENOENT error below,
  // so callers here have only one kind of failure to handle.
  TARNIX_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          grpcplugin::ReadSmallFile(path, kMaxPluginJSONSize));
  if (!text) return base::Error::Make<base::PathError>("open", path, base::ErrnoErr(ENOENT));
  return std::move(*text);
}

base::Result<base::JSON> ReadPluginJSON(const std::string& dir) {
  TARNIX_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(JoinPath(dir, "plugin.json")));
  return base::ParseJSON(text);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a "dist" that links to a directory counts, although Walk does
  // not follow links it meets further down.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `path` is a plugin.json of the plugin `plugin_id`.
bool IsPluginJSONOf(const std::string& path, std::string_view plugin_id) {
  base::Result<std::string> text = ReadSmallFile(path);
  if (!text.ok()) return false;
  base::Result<base::JSON> doc = base::ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  auto it = doc->find("id");
  if (it == doc->end() || !it->is_string()) return false;
  const std::string& id = it->get_ref<const std::string&>();
  // The emptiness check keeps an empty plugin_id from matching a file whose id is empty.
  return !id.empty() && id == plugin_id;
}

// Depth-first, entries in byte order; the found directory, nothing, or the walk error.
base::Result<std::optional<std::string>> Walk(const std::string& dir, std::string_view plugin_id) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::Make<base::PathError>("open", dir, base::ErrnoErr(errno));
  // Names are collected and the directory closed before descending, so deep trees do not hold one
  // open handle per level. Sorting also makes the result independent of the order readdir
  // delivers.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // Files and subdirectories share one order, so a match in "a/" is returned before a matching
  // "plugin.json" beside it, while one in "src/" would come after it.
  for (const std::string& name : names) {
    std::string path = JoinPath(dir, name);
    struct stat st;
    // lstat describes a link itself, so links to directories are not entered and cannot cause
    // cycles.
    if (::lstat(path.c_str(), &st) != 0) {
      return base::Error::Make<base::PathError>("lstat", path, base::ErrnoErr(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      TARNIX_ASSIGN_OR_RETURN(std::optional<std::string> found, Walk(path, plugin_id));
      if (found) return found;
    } else if (name == "plugin.json" && IsPluginJSONOf(path, plugin_id)) {
      return std::optional<std::string>(dir);
    }
  }
  // An empty optional means that the subtree was read completely without a match, which lets the
  // caller's loop go on; an error would end the whole walk.
  return std::optional<std::string>();
}

}  // namespace

std::string StandaloneStartDir(const std::string& cwd) {
  std::string dir = cwd;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  if (dir.substr(slash == std::string::npos ? 0 : slash + 1) == "pkg") {
    // The parent is derived from the text alone: "/x/pkg" gives "/x", "/pkg" gives "/", and a bare
    // "pkg" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  if (std::string dist = JoinPath(dir, "dist"); IsDirectory(dist)) return dist;
  return dir;
}

base::Result<std::string> FindPluginDir(const std::string& start, std::string_view plugin_id) {
  base::Result<std::optional<std::string>> found = Walk(start, plugin_id);
  if (!found.ok()) {
    // The walk error goes only to the log; the caller gets the same not-found error as for a
    // completed search.
    WriteLineLog(base::Sprintf("findPluginDir error: %s", found.error().Message()));
  } else if (*found) {
    return **found;
  }
  return base::Error::New(base::Sprintf("plugin directory not found for plugin ID: %s", plugin_id));
}

base::Result<std::string> ReadPluginExecutable(const std::string& dir) {
  TARNIX_ASSIGN_OR_RETURN(base::JSON doc, ReadPluginJSON(dir));
  if (doc.is_object()) {
    auto it = doc.find("executable");
    if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return base::Error::New("plugin.json is missing: executable");
}

base::Result<std::string> FindPluginExecutable(const std::string& dir) {
  base::Result<std::string> root = ReadPluginExecutable(dir);
  if (root.ok()) return root;
  base::Result<std::string> nested = ReadPluginExecutable(JoinPath(dir, "datasource"));
  // Any failure at the root leads to the nested file, but if that fails too the root error is
  // returned, as the root is where the entry is expected first.
  if (!nested.ok()) return root.error();
  // Searching backwards from position 0 tests only the start of the text. The nested file sits one
  // level down, so "../gpx" there becomes "gpx" relative to dir.
  if (nested->rfind("../", 0) != 0) {
    return base::Error::New("datasource should reference executable in root folder");
  }
  return nested->substr(3);
}

}  // namespace tarnix::grpcplugin
