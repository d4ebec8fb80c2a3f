#include "desktop_app/instance_lock.h"

#include "server/settings_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velmora::desktop {

std::filesystem::path lock_file_path() { return settings::settings_folder() / "velmora.lock"; }

namespace {

bool lock_byte_zero(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // An open-file-description lock: bound to this descriptor, never released by another thread's
  // close of the same file, and dropped by the kernel when the process ends.
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when `fd` still names the file at `path`: a holder removes the file before it lets go of
// the lock, so a lock won on a file that is no longer there guards nothing.
bool still_linked(int fd, const std::filesystem::path& path) {
  struct stat by_fd {}, by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

bool InstanceLock::acquire() {
  if (fd_ >= 0) return true;
  // A few rounds at most: each one lost only to a holder that was removing its file just then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Opened without truncation: emptying the file before the lock is ours would wipe the holder's pid.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!lock_byte_zero(fd)) {
      ::close(fd);
      return false;
    }
    if (!still_linked(fd, path_)) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ::fsync(fd) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  return false;
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace velmora::desktop
