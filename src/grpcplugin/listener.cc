/*
 * Prepares the file-system side of a Unix socket: a path nobody uses yet, and afterwards the group
 * and mode of the file at a path. The group may be given as a number or a name, and is resolved to
 * an ID before ownership can be changed. System call failures come back as errors that carry the
 * path or the group concerned.
 */
#include "grpcplugin/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/format.h"
#include "base/net_error.h"
#include "grpcplugin/handshake.h"

namespace tarnix::grpcplugin {

base::Result<std::string> NewSocketPath(std::string_view dir) {
  std::string base_dir(dir);
  if (base_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset, so base_dir is never empty when back() is
    // called below.
    base_dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  if (base_dir.back() != '/') base_dir.push_back('/');
  std::random_device seed;
  std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed());
  std::uniform_int_distribution<uint32_t> digits;
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = base_dir + "plugin" + std::to_string(digits(rng));
    // O_EXCL makes creation fail with EEXIST if the name is taken, which is the only error that
    // leads to another random number; anything else, such as a missing directory, would fail for
    // every name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The placeholder must be gone before the path is used, because binding a Unix socket to an
      // existing file fails.
      if (::unlink(path.c_str()) != 0) {
        return base::Error::Make<base::PathError>("remove", path, base::ErrnoErr(errno));
      }
      return path;
    }
    if (errno != EEXIST) {
      return base::Error::Make<base::PathError>("open", base_dir + "plugin*",
                                                base::ErrnoErr(errno));
    }
  }
  return base::Error::Make<base::PathError>("createtemp", base_dir + "plugin*",
                                            base::ErrnoErr(EEXIST));
}

base::Result<gid_t> LookupGroupID(std::string_view group) {
  // Numbers win over names: a group literally called "1000" is taken as group ID 1000 without a
  // database lookup.
  base::Result<int> numeric = ParseInt(group);
  if (numeric.ok()) return static_cast<gid_t>(*numeric);

  std::string name(group);
  long size_hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 4096);
  struct group entry;
  struct group* found = nullptr;
  int rc;
  // getgrnam_r returns its error code instead of relying on errno, and ERANGE means the buffer was
  // too small. It is doubled until it reaches 1 MiB, after which ERANGE is reported as the cause.
  while ((rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A return code of 0 with a null entry means that the lookup worked but no such group exists.
  if (rc != 0 || found == nullptr) {
    base::Error cause =
        rc != 0 ? base::ErrnoErr(rc) : base::Error::New("group: unknown group " + name);
    return errors::Errorf("failed to find gid from %q: %w", group, cause);
  }
  return found->gr_gid;
}

base::Error SetGroupWritable(const std::string& path, gid_t gid, mode_t mode) {
  // A user ID of -1 leaves the owner unchanged. The group is set before the mode, so group
  // permissions are opened only once the file belongs to the intended group.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return base::Error::Make<base::PathError>("chown", path, base::ErrnoErr(errno));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return base::Error::Make<base::PathError>("chmod", path, base::ErrnoErr(errno));
  }
  return base::Error();
}

}  // namespace tarnix::grpcplugin
