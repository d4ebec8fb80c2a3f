/*
 * Starts external programs as child processes and inspects what they leave: listening ports, /proc
 * entries and FLV files. Process spawns and reaps one child, after require_program has found its
 * binary; make_test_flv and NginxRtmp are built on it. NginxRtmp keeps its config, logs and
 * recordings in its own TempDir, so these vanish with the object. Its start() returns once
 * wait_for_port, a poll through wait_until, has connected. When ffmpeg or nginx fails to deliver,
 * the exception carries the log text.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::test {
namespace fs = std::filesystem;

// Binding port 0 makes the kernel pick an unused port, which getsockname then reads back. Nothing
// reserves the number once the socket is closed, so the caller should bind it soon.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("free_port: socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string require_program(const std::string& name) {
  // A name with a slash is taken as a path and checked as it stands, without a PATH search.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    throw std::runtime_error("required program is missing: " + name + " (run scripts/install-deps.sh)");
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The sbin folders, where nginx often lives, may be absent from a normal user's PATH. They go
  // last, so a match in PATH itself wins.
  p += ":/usr/sbin:/sbin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry traditionally means the current folder; skipping it keeps the result
    // independent of where the test runs.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error("required program is missing: " + name + " (run scripts/install-deps.sh)");
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = fs::temp_directory_path() / ("velmora-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so a name
    // collision just draws another number. This way the destructor never removes a folder that
    // this object did not create.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("TempDir: could not create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing filesystem errors out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env, fs::path log_file) {
  if (argv.empty()) throw std::invalid_argument("Process: empty argv");
  argv[0] = require_program(argv[0]);

  std::vector<std::string> env_strings;
  // Inherited variables that extra_env overrides are left out, so the child sees one value for
  // each such name. With A=1 inherited and A=2 in extra_env, only A=2 is passed on.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra_env.count(kv.substr(0, eq))) continue;
    env_strings.push_back(std::move(kv));
  }
  for (auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);

  // These arrays point into the strings of argv and env_strings, so neither vector may change
  // until posix_spawn has returned. Both arrays need the closing nullptr.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = log_file.empty() ? std::string("/dev/null") : log_file.string();
  // The actions run in the child in the order they are added. Descriptor 1 must be open before it
  // is duplicated onto 2, and the two then share one log. O_APPEND keeps what an existing log
  // already holds.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's Ctrl-C aimed at the test does not reach it first.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid. NginxRtmp::stop relies on this when
  // it signals -pid to reach the workers too.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("Process: could not start " + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
  if (!reaped_) kill();
}

// The one place that calls waitpid. Once the child is reaped its pid may be reused, so reaped_
// blocks further calls and status_ keeps the result for later wait() calls. With WNOHANG, a child
// that still runs gives 0 and therefore false.
bool Process::try_reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return true;
  }
  return false;
}

bool Process::running() { return !try_reap(false); }

// Polls every 10 ms and checks at least once, even with a zero timeout. A timeout leaves the child
// running; the caller decides whether to kill it. After the child has ended, further calls return
// the same code at once.
int Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!try_reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by SIGKILL (9) gives 137, as in a shell.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::terminate() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  if (wait(std::chrono::seconds(5)) == -1) kill();
}

void Process::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  // Blocks until the child is collected, so no zombie stays behind. SIGKILL cannot be caught or
  // ignored, so the wait is normally short.
  try_reap(true);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The value is copied because the setenv below may invalidate getenv's pointer. old_ stays empty
  // only if the variable was unset, so the destructor can tell "unset" from "set to an empty
  // string".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The predicate runs before the deadline is checked, so it is tried at least once, and once more
// after the last sleep. The call can therefore overrun the timeout by about one step plus the time
// pred takes.
bool wait_until(std::function<bool()> pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  return wait_until(
      [port] {
        // Each attempt uses a new socket, since one whose connect failed cannot be portably
        // reused. The probe that succeeds is a real connection, which the server sees open and
        // close at once.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      timeout, std::chrono::milliseconds(20));
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // atoi gives 0 for names such as "self" or "meminfo", which the next check drops.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    // A process may end between the listing and this read; the line is then empty and the entry is
    // skipped.
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    // Skips the last ")" and the space after it. For "42 (a) b) S 7" the last ")" is at index 8,
    // so parsing starts at "S" and reads parent 7.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

std::vector<HeldSocket> held_sockets(pid_t pid) {
  std::vector<HeldSocket> out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  // If the process has gone or its folder cannot be read, ec is set, the loop has no entries and
  // the result is empty.
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;
    HeldSocket s;
    s.fd = std::atoi(entry.path().filename().c_str());
    // "socket:[" is 8 characters long and stoul stops at the "]", so "socket:[12345]" gives 12345.
    // The same inode appears in tcp_sockets(), which is how a descriptor can be matched to its
    // port.
    s.inode = std::stoul(target.substr(8));
    // fdinfo's "flags:" is the descriptor's open flags in octal, O_CLOEXEC among them.
    std::ifstream info(proc / "fdinfo" / entry.path().filename());
    std::string key;
    while (info >> key) {
      if (key != "flags:") continue;
      unsigned long flags = 0;
      info >> std::oct >> flags;
      s.close_on_exec = (flags & O_CLOEXEC) != 0;
      break;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
      auto port_of = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
      };
      // State 0A is TCP_LISTEN in the kernel's table.
      out.push_back(TcpSocket{inode, port_of(local), port_of(remote), state == "0A"});
    }
  }
  return out;
}

void make_test_flv(const fs::path& out, double seconds, int width, int height, int fps) {
  auto log = out.string() + ".ffmpeg.log";
  std::ostringstream dur;
  dur << seconds;
  // Both sources are endless, so -t sets the length. -g and -keyint_min equal fps, which puts
  // keyframes one second apart, and -bf 0 turns off B-frames, so frames are stored in display
  // order.
  Process p({"ffmpeg", "-nostdin", "-hide_banner", "-y",
             "-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                      ":rate=" + std::to_string(fps),
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
             "-t", dur.str(), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
             "-g", std::to_string(fps), "-keyint_min", std::to_string(fps), "-bf", "0",
             "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-f", "flv", out.string()},
            {}, log);
  int rc = p.wait(std::chrono::seconds(60));
  // rc is -1 when ffmpeg still runs after 60 s. The log is read into the exception and stays on
  // disk; only success removes it.
  if (rc != 0 || !fs::exists(out)) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    throw std::runtime_error("make_test_flv: ffmpeg failed (exit " + std::to_string(rc) + "): " + ss.str());
  }
  fs::remove(log);
}

std::vector<FlvTag> read_flv_tags(const fs::path& flv) {
  std::ifstream in(flv, std::ios::binary);
  if (!in) throw std::runtime_error("read_flv_tags: cannot open " + flv.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 13 bytes are the 9-byte file header plus the 4-byte size field that precedes the first tag.
  if (bytes.size() < 13 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V')
    throw std::runtime_error("read_flv_tags: not an FLV file: " + flv.string());
  // The header states its own length, big-endian; the usual 9 puts the first tag at offset 13.
  std::size_t header = (std::size_t(bytes[5]) << 24) | (bytes[6] << 16) | (bytes[7] << 8) | bytes[8];
  std::size_t pos = header + 4;  // past PreviousTagSize0
  std::vector<FlvTag> tags;
  while (pos + 11 <= bytes.size()) {
    // The low five bits hold the tag type; the upper bits are flags.
    std::uint8_t type = bytes[pos] & 0x1f;
    std::size_t size = (std::size_t(bytes[pos + 1]) << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3];
    // The fourth timestamp byte holds the top 8 bits, not the lowest. Bytes 00 00 10 followed by
    // 01 give 0x01000010, or 16777232 ms.
    std::uint32_t ts = (std::uint32_t(bytes[pos + 7]) << 24) | (bytes[pos + 4] << 16) | (bytes[pos + 5] << 8) |
                       bytes[pos + 6];
    if (pos + 11 + size > bytes.size()) break;  // cut short: still being written
    FlvTag tag{type, ts, std::vector<std::uint8_t>(bytes.begin() + pos + 11, bytes.begin() + pos + 11 + size)};
    tags.push_back(std::move(tag));
    // Steps over the 11-byte tag header, the body and the 4-byte size that trails each tag: a
    // 5-byte body advances pos by 20.
    pos += 11 + size + 4;
  }
  return tags;
}

namespace {
const char* kRtmpModuleCandidates[] = {"/usr/lib/nginx/modules/ngx_rtmp_module.so",
                                       "/usr/share/nginx/modules/ngx_rtmp_module.so"};
}

NginxRtmp::NginxRtmp(std::uint16_t rtmp_port, std::string extra_app_config)
    : port_(rtmp_port), extra_(std::move(extra_app_config)) {}

NginxRtmp::~NginxRtmp() { stop(); }

void NginxRtmp::start() {
  if (process_) return;
  std::string nginx = require_program("nginx");
  std::string module;
  // There is no break, so the later path wins when both exist.
  for (auto* c : kRtmpModuleCandidates)
    if (fs::exists(c)) module = c;
  if (module.empty())
    throw std::runtime_error("nginx's RTMP module (libnginx-mod-rtmp) is missing (run scripts/install-deps.sh)");

  fs::create_directories(dir_.path() / "rec");
  fs::create_directories(dir_.path() / "logs");
  auto conf = dir_.path() / "nginx.conf";
  {
    // The enclosing block closes the stream, so the config is fully written before nginx starts
    // and reads it.
    std::ofstream c(conf);
    c << "load_module " << module << ";\n";
    // Started as root, nginx would otherwise switch its workers to an unprivileged user, which may
    // be unable to write recordings into this folder.
    if (::geteuid() == 0) c << "user root;\n";
    // With "daemon off" the master stays our direct child, so process_->pid() is the pid that
    // stop() must signal.
    c << "worker_processes 1;\n"
      << "daemon off;\n"
      << "pid " << (dir_.path() / "nginx.pid").string() << ";\n"
      << "error_log " << (dir_.path() / "logs" / "error.log").string() << " info;\n"
      << "events { worker_connections 256; }\n"
      << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    chunk_size 4096;\n"
      << "    application app {\n      live on;\n      record all;\n"
      << "      record_path " << (dir_.path() / "rec").string() << ";\n"
      << "      record_unique off;\n"
      << "      " << extra_ << "\n"
      << "    }\n  }\n}\n";
  }
  // -e names the error log on the command line too, so errors met before the config is parsed also
  // land there.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{nginx, "-p", dir_.path().string(), "-e", (dir_.path() / "logs" / "error.log").string(),
                               "-c", conf.string()},
      std::map<std::string, std::string>{}, dir_.path() / "logs" / "stdout.log");
  if (!wait_for_port(port_, std::chrono::seconds(10))) {
    std::ifstream in(dir_.path() / "logs" / "error.log");
    std::stringstream ss;
    ss << in.rdbuf();
    // Kills the child that never listened and makes running() false, so start() can be tried
    // again.
    process_.reset();
    throw std::runtime_error("nginx did not start listening on port " + std::to_string(port_) + ": " + ss.str());
  }
}

void NginxRtmp::stop() {
  if (!process_) return;
  // Graceful stop first (the recorder closes its files); a graceful stop waits for live publishers,
  // so fall back to the fast stop, and last kill the whole process group so no worker keeps the port.
  ::kill(process_->pid(), SIGQUIT);
  if (process_->wait(std::chrono::seconds(2)) == -1) {
    ::kill(process_->pid(), SIGTERM);
    if (process_->wait(std::chrono::seconds(3)) == -1) {
      ::kill(-process_->pid(), SIGKILL);
      process_->kill();
    }
  }
  // Workers are in the same process group; make sure none outlives the master.
  ::kill(-process_->pid(), SIGKILL);
  // Comes last because the signals above need the pid; afterwards stop() does nothing until the
  // next start().
  process_.reset();
}

}  // namespace velmora::test
