#pragma once
// One instance per user: an exclusive byte-range lock on byte 0 of `velmora.lock` in the
// application-data folder, held through an open file description for the life of the process.

#include <filesystem>

namespace velmora::desktop {

// <application-data folder>/Velmora/velmora.lock; creates the folder (throws when it cannot).
std::filesystem::path lock_file_path();

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path path) : path_(std::move(path)) {}
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock without waiting and writes the process id into the file. False when another
  // process holds it or the file cannot be opened, locked or written.
  bool acquire();
  // Removes the file while the lock is still held, then drops the lock. Never fails.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velmora::desktop
