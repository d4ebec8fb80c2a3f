// How fast the relay frames and writes media: messages per second and MB/s of payload that one
// relay, on one thread, gets into a loopback sink that reads and drops everything. For scale, the
// same payloads written raw (no RTMP framing) through the same stream class are measured in the
// same run.
//
// Usage: relay_bench [seconds-per-case]   (default 2)
//        relay_bench slow [stream-seconds] [speed]   (default 60 s of stream at speed 1)
// The second form streams 6 Mbit/s (30 fps video, a keyframe every 2 s, 128 kbit/s audio) to a
// destination that reads at a fifth of that rate, and prints peak RSS, the relay's peak queue and
// what was delivered and dropped. `speed` plays the stream, the reader and the relay's time limits
// that many times faster, so the run lasts stream-seconds / speed. It ends early when the relay
// gives the connection up (30 s behind the stream); the controller would reconnect then.

#include <boost/asio.hpp>

#include <pthread.h>
#include <sys/resource.h>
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

#include "../../tests/unit/rtmp_server/relay_scripted_peer.h"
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

// ---- a destination reading at a fifth of the stream's rate -------------------------------------------

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct SlowSink {
  SlowSink(double bytes_per_second) : rate_(bytes_per_second), peer_(io_.get_executor()) {
    thread_ = std::thread([this] {
      pin_to_cpu(1);
      asio::co_spawn(io_, serve(), asio::detached);
      io_.run();
    });
  }
  ~SlowSink() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::string url() const { return peer_.url(); }
  std::atomic<std::uint64_t> received{0};

 private:
  // Serves one publication after another (a new connection follows one that the relay gave up).
  asio::awaitable<void> serve() {
    for (;;) {
      try {
        co_await peer_.accept(3600s);
        co_await peer_.serve_publish();
        auto start = std::chrono::steady_clock::now();
        std::uint64_t mine = 0;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
          co_await peer_.stream().read_exact(std::span<std::uint8_t>(buf));
          mine += buf.size();
          received += buf.size();
          auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(mine) / rate_));
          asio::steady_timer t(io_, due);
          co_await t.async_wait(asio::use_awaitable);
        }
      } catch (const std::exception&) {
        if (io_.stopped()) co_return;
      }
    }
  }
  double rate_;
  asio::io_context io_;
  velmora::relay_test::ScriptedPeer peer_;
  std::thread thread_;
};

int run_slow(double stream_seconds, double speed) {
  constexpr double kStreamBitsPerSecond = 6e6;
  constexpr double kAudioBitsPerSecond = 128e3;
  constexpr int kFps = 30;
  const double video_bytes = (kStreamBitsPerSecond - kAudioBitsPerSecond) / 8 / kFps;
  const std::size_t audio_bytes = static_cast<std::size_t>(kAudioBitsPerSecond / 8 * 0.021);
  const double rate = kStreamBitsPerSecond / 8;
  SlowSink sink(rate / 5 * speed);
  asio::io_context io;
  auto relay = std::make_shared<velmora::RelayForwarder>(sink.url(), "bench-key");
  relay->set_timeout_scale(1.0 / speed);
  std::int64_t offered_video = 0, offered_audio = 0, ok_video = 0, ok_audio = 0, failed = 0;
  double given_up_at = -1;
  std::uint64_t offered_bytes = 0;
  std::size_t peak_queue = 0;
  auto body = [&]() -> asio::awaitable<void> {
    if (!co_await relay->connect()) {
      std::fprintf(stderr, "relay could not connect to the sink\n");
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto start = std::chrono::steady_clock::now();
    std::int64_t frame = 0, audio = 0;
    // One task per message, as the stream controller submits them.
    auto count = [&](std::int64_t& ok) {
      return [&ok, &failed](std::exception_ptr, bool sent) { sent ? ++ok : ++failed; };
    };
    for (;;) {
      auto stream_ms = static_cast<std::int64_t>(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() * speed);
      if (stream_ms >= stream_seconds * 1000) break;
      while (frame * 1000 / kFps <= stream_ms) {
        bool key = frame % (2 * kFps) == 0;
        std::size_t size = static_cast<std::size_t>(video_bytes * (key ? 4.0 : 0.9));
        std::vector<std::uint8_t> b(size, 0x55);
        b[0] = key ? 0x17 : 0x27;
        b[1] = 1;
        offered_bytes += size;
        ++offered_video;
        asio::co_spawn(ex, relay->send_video(SharedBytes(std::move(b)), frame * 1000 / kFps), count(ok_video));
        ++frame;
      }
      while (audio * 21 <= stream_ms) {
        std::vector<std::uint8_t> b(audio_bytes, 0x66);
        b[0] = 0xAF;
        b[1] = 1;
        offered_bytes += audio_bytes;
        ++offered_audio;
        asio::co_spawn(ex, relay->send_audio(SharedBytes(std::move(b)), audio * 21), count(ok_audio));
        ++audio;
      }
      peak_queue = std::max(peak_queue, relay->queued_bytes());
      if (!relay->is_connected()) {
        // From here the stream controller would reconnect; the figures are those of one connection.
        given_up_at = static_cast<double>(stream_ms) / 1000;
        break;
      }
      asio::steady_timer tick(ex, 5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    relay->close_now();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  const double mb = 1e6;
  const double streamed = given_up_at >= 0 ? given_up_at : stream_seconds;
  std::printf("slow destination: %.1f s of a 6 Mbit/s stream (speed x%.1f, %.1f s of wall time), reader at 1/5 of the rate\n",
              streamed, speed, streamed / speed);
  std::printf("  offered         %8lld video  %8lld audio  %8.1f MB\n", static_cast<long long>(offered_video),
              static_cast<long long>(offered_audio), static_cast<double>(offered_bytes) / mb);
  std::printf("  delivered       %8lld video  %8lld audio  %8.1f MB read by the destination\n",
              static_cast<long long>(ok_video), static_cast<long long>(ok_audio),
              static_cast<double>(sink.received.load()) / mb);
  std::printf("  dropped         %8lld at the queue bound, %lld failed with the connection\n",
              static_cast<long long>(relay->stats().packets_dropped),
              static_cast<long long>(failed - relay->stats().packets_dropped));
  if (given_up_at >= 0)
    std::printf("  connection given up after %.1f s of stream: %s\n", given_up_at,
                relay->last_connection_error().value_or("").c_str());
  std::printf("  peak queue      %8.1f MB (bound: 2 s of stream = %.1f MB, at most 8 MiB)\n",
              static_cast<double>(peak_queue) / mb, 2 * rate / mb);
  std::printf("  peak RSS        %8.1f MB (whole process: relay, sink and payloads)\n",
              static_cast<double>(peak_rss_kib()) * 1024 / mb);
  std::printf("  an unbounded queue would have held %.1f MB at the end\n",
              static_cast<double>(offered_bytes - std::min<std::uint64_t>(offered_bytes, sink.received.load())) / mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "slow") {
    velmora::logging::set_level(spdlog::level::warn);
    double stream_seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    double speed = argc > 3 ? std::atof(argv[3]) : 1.0;
    return run_slow(stream_seconds > 0 ? stream_seconds : 60.0, speed > 0 ? speed : 1.0);
  }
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
