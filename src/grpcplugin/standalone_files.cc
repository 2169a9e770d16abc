/*
 * Writes, reads and deletes the small text files of the standalone hand-over. Writers fill a
 * temporary file and rename it over the target, while readers take the file whole and keep a
 * missing file apart from a failed read. Each call opens and closes its own descriptor, and no
 * state is shared between calls.
 */
#include "grpcplugin/standalone_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/net_error.h"

namespace tarnix::grpcplugin {
namespace {

// Takes the error code as an argument so that callers can save errno before close or unlink
// changes it.
base::Error PathErr(const char* op, const std::string& path, int code) {
  return base::Error::Make<base::PathError>(op, path, base::ErrnoErr(code));
}

// Writes a temporary file beside `path` and renames it into place, so that a reader sees the
// old contents, nothing, or all of the new ones.
base::Error WriteFileAtomically(const std::string& path, std::string_view contents) {
  std::random_device seed;
  std::string tmp = path + ".tmp" + std::to_string(seed());
  // O_EXCL makes a name that is already taken an error, so two writers never fill the same
  // temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", tmp, errno);
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO instead of being retried
      // for ever.
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return PathErr("write", tmp, code);
    }
    // write may take only part of the data: 9 of 14 bytes leaves 5 for the next round.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The umask cannot widen 0600, but a stricter one must not leave the owner without access.
  ::fchmod(fd, 0600);
  // Some file systems report a failed write only at close, so this is checked before the old file
  // is replaced.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return PathErr("close", tmp, code);
  }
  // The temporary file is in the same directory because rename cannot cross file systems. On
  // failure the old file stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return PathErr("rename", path, code);
  }
  return base::Error();
}

base::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return base::Error();
}

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  // An empty dir gives the bare, relative name; adding a slash would point to the root directory.
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

base::Error CreateStandaloneAddressFile(std::string_view address, const std::string& dir) {
  return WriteFileAtomically(JoinPath(dir, kStandaloneAddressFile), address);
}

base::Error CreateStandalonePIDFile(int pid, const std::string& dir) {
  return WriteFileAtomically(JoinPath(dir, kStandalonePIDFile), std::to_string(pid));
}

base::Error CleanupStandaloneAddressFile(const std::string& dir) {
  return RemoveIfPresent(JoinPath(dir, kStandaloneAddressFile));
}

base::Error CleanupStandalonePIDFile(const std::string& dir) {
  return RemoveIfPresent(JoinPath(dir, kStandalonePIDFile));
}

base::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return PathErr("open", path, errno);
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return PathErr("read", path, code);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so memory stays within max_size plus one buffer; a file of exactly
    // max_size bytes passes.
    if (text.size() > max_size) {
      ::close(fd);
      return base::Error::Make<base::PathError>("read", path, base::Error::New("file too large"));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

base::Result<std::optional<std::string>> ReadTrimmedFile(const std::string& path) {
  // These files hold one short line; anything large is not one of them.
  TARNIX_ASSIGN_OR_RETURN(std::optional<std::string> read, ReadSmallFile(path, 1 << 16));
  if (!read) return read;
  const std::string& text = *read;
  const char* kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  // A file of white space alone gives an empty string, not the empty optional that means a missing
  // file.
  if (first == std::string::npos) return std::optional<std::string>(std::string());
  size_t last = text.find_last_not_of(kSpace);
  // For "  42\n", first is 2 and last is 3, so the length is 2 and the result "42".
  return std::optional<std::string>(text.substr(first, last - first + 1));
}

}  // namespace tarnix::grpcplugin
