// How fast the relay frames and writes media: messages per second and MB/s of payload that one
// relay, on one thread, gets into a loopback sink that reads and drops everything. For scale, the
// same payloads written raw (no RTMP framing) through the same stream class are measured in the
// same run.
//
// Usage: relay_bench [seconds-per-case]   (default 2)

#include <boost/asio.hpp>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/unit/rtmp_relay/scripted_peer.h"
#include "common/logging.h"
#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/relay_forwarder.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velmora::SharedBytes;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void pin_to_cpu(int cpu) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % n, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Result {
  std::int64_t messages = 0;
  std::int64_t payload_bytes = 0;
  double wall = 0;
  double cpu = 0;
};

// Reads and drops everything from one connection until it closes.
asio::awaitable<std::uint64_t> discard(velmora::net::AsyncStream& s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t n = 0;
  try {
    for (;;) {
      co_await s.read_exact(std::span<std::uint8_t>(buf));
      n += buf.size();
    }
  } catch (const std::exception&) {
  }
  co_return n;
}

// The sink: a destination that answers the publishing sequence, then drops what it receives.
class Sink {
 public:
  explicit Sink(bool rtmp) : rtmp_(rtmp), peer_(io_.get_executor()) {
    thread_ = std::thread([this] {
      pin_to_cpu(1);
      asio::co_spawn(io_, serve(), asio::detached);
      io_.run();
    });
  }
  ~Sink() {
    thread_.join();
  }
  std::uint16_t port() const { return peer_.port(); }
  std::string url() const { return peer_.url(); }

 private:
  asio::awaitable<void> serve() {
    co_await peer_.accept(60s);
    if (rtmp_) co_await peer_.serve_publish();
    co_await discard(peer_.stream());
  }
  bool rtmp_;
  asio::io_context io_;
  velmora::relay_test::ScriptedPeer peer_;
  std::thread thread_;
};

struct Case {
  const char* name;
  std::size_t size;
  bool video;
};

Result run_relay(const Case& c, double seconds) {
  Sink sink(true);
  asio::io_context io;
  auto relay = std::make_shared<velmora::RelayForwarder>(sink.url(), "bench-key");
  relay->set_timeout_scale(0.05);  // the last publish wait need not take 5 s here
  Result r;
  // The lambda outlives its coroutine: a temporary one would be gone before io.run() starts it.
  auto body = [&]() -> asio::awaitable<void> {
        if (!co_await relay->connect()) {
          std::fprintf(stderr, "relay could not connect to the sink\n");
          co_return;
        }
        std::vector<SharedBytes> payloads;
        for (int i = 0; i < 16; ++i) {
          std::vector<std::uint8_t> b(c.size, static_cast<std::uint8_t>(i));
          if (c.video && !b.empty()) b[0] = i == 0 ? 0x17 : 0x27;
          payloads.emplace_back(std::move(b));
        }
        auto start = std::chrono::steady_clock::now();
        double cpu0 = thread_cpu_seconds();
        std::int64_t ts = 0;
        for (;;) {
          for (int k = 0; k < 64; ++k) {
            auto& p = payloads[static_cast<std::size_t>(r.messages % 16)];
            bool ok = false;
            if (c.video) {
              ok = co_await relay->send_video(p, ts);
            } else {
              ok = co_await relay->send_audio(p, ts);
            }
            if (!ok) co_return;
            ts += c.video ? 33 : 23;
            ++r.messages;
            r.payload_bytes += static_cast<std::int64_t>(p.size());
          }
          if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        }
        r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.cpu = thread_cpu_seconds() - cpu0;
        relay->close_now();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return r;
}

Result run_raw(const Case& c, double seconds) {
  Sink sink(false);
  asio::io_context io;
  Result r;
  auto body = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()),
                                      asio::use_awaitable);
        velmora::net::AsyncStream stream(std::move(socket));
        std::vector<SharedBytes> payloads;
        for (int i = 0; i < 16; ++i) payloads.emplace_back(std::vector<std::uint8_t>(c.size, static_cast<std::uint8_t>(i)));
        auto start = std::chrono::steady_clock::now();
        double cpu0 = thread_cpu_seconds();
        for (;;) {
          for (int k = 0; k < 64; ++k) {
            auto& p = payloads[static_cast<std::size_t>(r.messages % 16)];
            stream.write(p);
            co_await stream.drain();
            ++r.messages;
            r.payload_bytes += static_cast<std::int64_t>(p.size());
          }
          if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        }
        r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.cpu = thread_cpu_seconds() - cpu0;
        stream.close();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  // Only warnings: the figures are about framing and writing, not about printing log lines.
  velmora::logging::set_level(spdlog::level::warn);
  pin_to_cpu(0);

  const Case cases[] = {
      {"audio 400 B", 400, false},
      {"video 4 KiB", 4096, true},
      {"video 16 KiB", 16 * 1024, true},
      {"video 100 KiB", 100 * 1024, true},
      {"video 1 MiB", 1024 * 1024, true},
  };
  std::printf("relay framing + write to a loopback sink, one relay thread (%.1f s per case)\n", seconds);
  std::printf("%-14s %12s %10s %10s %12s %10s %8s\n", "message", "msgs/s", "MB/s", "CPU %", "raw msgs/s", "raw MB/s",
              "ratio");
  for (auto& c : cases) {
    auto rel = run_relay(c, seconds);
    auto raw = run_raw(c, seconds);
    double rel_mps = static_cast<double>(rel.messages) / rel.wall;
    double rel_mbs = static_cast<double>(rel.payload_bytes) / rel.wall / 1e6;
    double raw_mps = static_cast<double>(raw.messages) / raw.wall;
    double raw_mbs = static_cast<double>(raw.payload_bytes) / raw.wall / 1e6;
    std::printf("%-14s %12.0f %10.1f %10.0f %12.0f %10.1f %8.2f\n", c.name, rel_mps, rel_mbs, 100.0 * rel.cpu / rel.wall,
                raw_mps, raw_mbs, rel_mps / raw_mps);
  }
  std::printf("MB = 10^6 bytes of payload; ratio = relay msgs/s over raw msgs/s; CPU %% = relay thread's CPU time over wall time\n");
  return 0;
}
