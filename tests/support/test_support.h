#pragma once
// Helpers for tests that drive real peers (ffmpeg, GStreamer, nginx) on loopback.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Full path of a program on PATH (or an absolute path that exists); throws std::runtime_error
// with a clear message naming the program when it is missing.
std::string require_program(const std::string& name);

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process; killed (SIGKILL) on destruction when still running.
class Process {
 public:
  // argv[0] is looked up on PATH. stdout and stderr go to log_file, or to /dev/null when empty.
  explicit Process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {},
                   std::filesystem::path log_file = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Exit code (128 + signal when killed by one), or -1 when it is still running after `timeout`.
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM, then up to 5 s for it to end, then SIGKILL.
  void terminate();
  void kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool try_reap(bool block);
};

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

bool wait_until(std::function<bool()> pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// True once a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// The running processes whose parent is `parent` (read from /proc).
std::vector<pid_t> child_pids(pid_t parent);

// A socket that a process holds open (from /proc/<pid>/fd and fdinfo).
struct HeldSocket {
  int fd = -1;
  unsigned long inode = 0;
  bool close_on_exec = false;
};
// The sockets `pid` holds right now; empty once it has ended.
std::vector<HeldSocket> held_sockets(pid_t pid);

// A TCP socket of this machine (from /proc/net/tcp and /proc/net/tcp6).
struct TcpSocket {
  unsigned long inode = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
};
std::vector<TcpSocket> tcp_sockets();

// A short H.264 (libx264, a keyframe every second) + AAC (44.1 kHz stereo) FLV made by ffmpeg.
void make_test_flv(const std::filesystem::path& out, double seconds = 4.0, int width = 320, int height = 240,
                   int fps = 30);

struct FlvTag {
  std::uint8_t type;        // 8 audio, 9 video, 18 script data
  std::uint32_t timestamp;  // ms, with the extended byte
  std::vector<std::uint8_t> data;
};

// Every tag of an FLV file, in file order. Throws on a file that is not FLV or is cut inside a header.
// A tag cut short at the end of the file (a recording still being written) is left out.
std::vector<FlvTag> read_flv_tags(const std::filesystem::path& flv);

// nginx with the RTMP module on 127.0.0.1:<rtmp_port>, application "app" with live on and
// record all into <its temp folder>/rec/<key>.flv.
class NginxRtmp {
 public:
  explicit NginxRtmp(std::uint16_t rtmp_port, std::string extra_app_config = {});
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // Starts nginx and waits until the port accepts; throws with a clear message when nginx or the
  // RTMP module is missing or nginx does not come up.
  void start();
  void stop();
  bool running() const { return process_ != nullptr; }
  std::filesystem::path record_file(const std::string& key) const { return dir_.path() / "rec" / (key + ".flv"); }
  std::filesystem::path folder() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::string extra_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace velmora::test
