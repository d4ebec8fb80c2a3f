// End-to-end throughput of Velmora at delay 0 beside nginx's own RTMP relay (push), and the
// latency of GET /api/status while Velmora streams.
//
// Both paths carry the same 6 Mbit/s FLV from ffmpeg (-c copy, fed as fast as it will read) to the
// same destination nginx. The relay under test is warmed up with the first two seconds of the
// file until the destination receives media; from then on the rest is pushed without pacing and
// the clock runs until the destination has stopped receiving. Figures: MB/s delivered to the
// destination and CPU seconds of the relay process(es) per GB delivered.
//
// Usage: e2e_bench [--seconds N] [--rounds R]
//   N: length of the test file (default 300); R: runs of each relay, medians reported (default 3)

#include "http_client.h"
#include "support/test_support.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using velmora::test::NginxRtmp;
using velmora::test::Process;
using velmora::test::TempDir;

namespace {

const fs::path kServerExe = fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora-server";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// CPU seconds (user + system) used so far by one process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The process and its children (nginx's master and workers).
std::vector<pid_t> with_children(pid_t parent) {
  std::vector<pid_t> out{parent};
  auto children = velmora::test::child_pids(parent);
  out.insert(out.end(), children.begin(), children.end());
  return out;
}

double cpu_seconds(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += cpu_seconds(p);
  return s;
}

long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Byte offset in an FLV file of the first tag whose timestamp is `ms` or later (the file's end when none is).
std::size_t flv_offset_at(const std::vector<std::uint8_t>& flv, std::uint32_t ms) {
  std::size_t header = (std::size_t(flv[5]) << 24) | (flv[6] << 16) | (flv[7] << 8) | flv[8];
  std::size_t pos = header + 4;
  while (pos + 11 <= flv.size()) {
    std::size_t size = (std::size_t(flv[pos + 1]) << 16) | (flv[pos + 2] << 8) | flv[pos + 3];
    std::uint32_t ts = (std::uint32_t(flv[pos + 7]) << 24) | (flv[pos + 4] << 16) | (flv[pos + 5] << 8) | flv[pos + 6];
    if (ts >= ms) break;
    pos += 11 + size + 4;
  }
  return std::min(pos, flv.size());
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to ffmpeg: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct RunResult {
  double seconds = 0;
  std::uintmax_t bytes = 0;
  double cpu = 0;
  double mb_per_s() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
  double cpu_per_gb() const { return bytes > 0 ? cpu / (double(bytes) / 1e9) : 0; }
};

// Publishes `flv` through ffmpeg to `publish_url`; `ready` tells when the relay delivers to the
// destination; `relay_pids` gives the processes whose CPU is counted.
RunResult run_one(const std::vector<std::uint8_t>& flv, const fs::path& work, const std::string& name,
                  const std::string& publish_url, const fs::path& dest_recording,
                  const std::function<bool()>& ready, const std::function<std::vector<pid_t>()>& relay_pids,
                  const std::function<void()>& during_fast_phase = {}) {
  const fs::path fifo = work / (name + ".fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  Process ff({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-probesize", "65536",
              "-analyzeduration", "0", "-f", "flv", "-i", fifo.string(), "-c", "copy", "-f", "flv", publish_url},
             {}, work / (name + ".ffmpeg.log"));
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("open fifo failed");

  // Warm-up at the file's own pace (as ffmpeg -re would) until the relay delivers to the destination.
  const std::size_t header = (std::size_t(flv[5]) << 24) | (flv[6] << 16) | (flv[7] << 8) | flv[8];
  std::size_t pos = header + 4;
  write_all(fd, flv.data(), pos);
  const auto warm_start = Clock::now();
  while (!ready()) {
    if (Clock::now() - warm_start > 30s)
      throw std::runtime_error(name + ": the relay never delivered; ffmpeg said: " +
                               slurp(work / (name + ".ffmpeg.log")));
    // Write every tag that is due by now.
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - warm_start).count();
    const std::size_t due = flv_offset_at(flv, static_cast<std::uint32_t>(elapsed_ms) + 1);
    if (due > pos) {
      write_all(fd, flv.data() + pos, due - pos);
      pos = due;
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto pids = relay_pids();
  const double cpu0 = cpu_seconds(pids);
  const auto size0 = file_size_or_zero(dest_recording);
  const auto t0 = Clock::now();
  std::atomic<bool> fast_done{false};
  std::thread side;
  if (during_fast_phase) side = std::thread([&] {
      while (!fast_done) during_fast_phase();
    });
  write_all(fd, flv.data() + pos, flv.size() - pos);

  // Keep the publisher connected until the destination stops growing for a second.
  auto last_size = file_size_or_zero(dest_recording);
  auto last_growth = Clock::now();
  while (Clock::now() - last_growth < 1s) {
    std::this_thread::sleep_for(10ms);
    auto sz = file_size_or_zero(dest_recording);
    if (sz != last_size) {
      last_size = sz;
      last_growth = Clock::now();
    }
  }
  fast_done = true;
  if (side.joinable()) side.join();
  RunResult r;
  r.seconds = std::chrono::duration<double>(last_growth - t0).count();
  r.bytes = last_size - size0;
  r.cpu = cpu_seconds(pids) - cpu0;
  ::close(fd);
  ff.wait(30s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 300;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    velmora::test::require_program("ffmpeg");
    if (!fs::exists(kServerExe)) throw std::runtime_error("velmora-server is not built: " + kServerExe.string());
    TempDir work;

    std::cout << "Making a " << seconds << " s, 6 Mbit/s H.264 + AAC test file...\n" << std::flush;
    const fs::path src = work.path() / "src.flv";
    std::ostringstream dur;
    dur << seconds;
    Process enc({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
                 dur.str(), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-minrate", "6M", "-maxrate", "6M",
                 "-bufsize", "3M", "-x264-params", "nal-hrd=cbr", "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "flv", src.string()},
                {}, work.path() / "encode.log");
    if (enc.wait(600s) != 0) throw std::runtime_error("encoding the test file failed: " + slurp(work.path() / "encode.log"));
    const auto flv_text = slurp(src);
    const std::vector<std::uint8_t> flv(flv_text.begin(), flv_text.end());
    std::cout << "Test file: " << flv.size() / 1e6 << " MB\n\n" << std::flush;

    NginxRtmp dest(velmora::test::free_port());
    dest.start();

    // ---- Velmora at delay 0
    const auto web = velmora::test::free_port(), ingest = velmora::test::free_port();
    fs::create_directories(work.path() / "appdata");
    Process server({kServerExe.string(), "--web-port", std::to_string(web), "--ingest-port", std::to_string(ingest)},
                   {{"APPDATA", (work.path() / "appdata").string()}}, work.path() / "velmora.log");
    if (!velmora::test::wait_for_port(web, 10s) || !velmora::test::wait_for_port(ingest, 10s))
      throw std::runtime_error("velmora-server did not start");
    velmora::test::http_post(web, "/api/twitch_server", json{{"server", "127.0.0.1:" + std::to_string(dest.port())}}.dump());
    velmora::test::http_post(web, "/api/set_delay", R"({"delay_ms": 0})");

    std::vector<double> latencies_ms;
    std::mutex lat_mu;
    auto poll_status = [&] {
      auto t = Clock::now();
      auto r = velmora::test::http_get(web, "/api/status");
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (r.status == 200) {
        std::lock_guard lock(lat_mu);
        latencies_ms.push_back(ms);
      }
    };
    auto velmora_run = [&](const std::string& key, std::function<void()> side) {
      const auto rec = dest.record_file(key);
      return run_one(
          flv, work.path(), key, "rtmp://127.0.0.1:" + std::to_string(ingest) + "/live/" + key, rec,
          [&] {
            auto s = json::parse(velmora::test::http_get(web, "/api/status").body);
            return s.value("is_forwarding", false) && file_size_or_zero(rec) > 0;
          },
          [&] { return std::vector<pid_t>{server.pid()}; }, side);
    };
    // Throughput and CPU with nothing else asking; then the same stream again with the status
    // route polled back to back, for its latency under that load.
    std::vector<RunResult> velmora_runs;
    for (int i = 0; i < rounds; ++i) {
      velmora_runs.push_back(velmora_run("velmora_bench" + std::to_string(i), {}));
      fs::remove(dest.record_file("velmora_bench" + std::to_string(i)));
    }
    const auto final_status = json::parse(velmora::test::http_get(web, "/api/status").body);
    auto polled_result = velmora_run("velmora_polled", poll_status);
    fs::remove(dest.record_file("velmora_polled"));
    const long velmora_rss = peak_rss_kb(server.pid());
    ::kill(server.pid(), SIGINT);
    server.wait(15s);

    // ---- nginx's own relay: application app pushes every stream to the destination.
    NginxRtmp relay(velmora::test::free_port(),
                    "push rtmp://127.0.0.1:" + std::to_string(dest.port()) + "/app; record off;");
    relay.start();
    pid_t relay_master = 0;
    std::ifstream(relay.folder() / "nginx.pid") >> relay_master;
    std::vector<RunResult> nginx_runs;
    for (int i = 0; i < rounds; ++i) {
      const std::string key = "nginx_bench" + std::to_string(i);
      const auto n_rec = dest.record_file(key);
      nginx_runs.push_back(run_one(
          flv, work.path(), key, "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/app/" + key, n_rec,
          [&] { return file_size_or_zero(n_rec) > 100000; }, [&] { return with_children(relay_master); }));
      fs::remove(n_rec);
    }
    relay.stop();
    dest.stop();

    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto pct = [&](double p) {
      if (latencies_ms.empty()) return 0.0;
      auto i = static_cast<std::size_t>(p * double(latencies_ms.size() - 1) + 0.5);
      return latencies_ms[std::min(i, latencies_ms.size() - 1)];
    };

    // Medians over the rounds, each figure on its own.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    struct Summary {
      double mb, mbps, cpu_gb;
    };
    auto summarize = [&](const std::vector<RunResult>& runs) {
      std::vector<double> mb, mbps, cpu;
      for (auto& r : runs) {
        mb.push_back(r.bytes / 1e6);
        mbps.push_back(r.mb_per_s());
        cpu.push_back(r.cpu_per_gb());
      }
      return Summary{median(mb), median(mbps), median(cpu)};
    };
    const auto v = summarize(velmora_runs), n = summarize(nginx_runs);
    std::printf("Medians of %d runs each; MB delivered to the destination after the warm-up.\n", rounds);
    std::printf("%-26s %10s %10s %14s\n", "relay (delay 0)", "MB", "MB/s", "CPU s per GB");
    std::printf("%-26s %10.1f %10.1f %14.2f\n", "velmora-server", v.mb, v.mbps, v.cpu_gb);
    std::printf("%-26s %10.1f %10.1f %14.2f\n", "nginx rtmp push", n.mb, n.mbps, n.cpu_gb);
    std::printf("\nvelmora / nginx: throughput %.2fx, CPU per GB %.2fx\n", n.mbps > 0 ? v.mbps / n.mbps : 0.0,
                n.cpu_gb > 0 ? v.cpu_gb / n.cpu_gb : 0.0);
    for (std::size_t i = 0; i < velmora_runs.size(); ++i)
      std::printf("  round %zu: velmora %.1f MB/s %.2f CPU s/GB | nginx %.1f MB/s %.2f CPU s/GB\n", i + 1,
                  velmora_runs[i].mb_per_s(), velmora_runs[i].cpu_per_gb(), nginx_runs[i].mb_per_s(),
                  nginx_runs[i].cpu_per_gb());
    std::printf("velmora-server peak RSS: %.1f MB; packets dropped by the buffer: %lld, forwarding gap: %lld\n",
                velmora_rss / 1024.0, final_status.value("packets_dropped", 0LL),
                final_status.value("forward_gap_packets", 0LL));
    std::printf("\nGET /api/status polled back to back (one connection per request) while velmora-server relays\n"
                "the same file again at %.1f MB/s: %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                polled_result.mb_per_s(), latencies_ms.size(), pct(0.5), pct(0.99),
                latencies_ms.empty() ? 0.0 : latencies_ms.back());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "e2e_bench: " << e.what() << "\n";
    return 1;
  }
}
