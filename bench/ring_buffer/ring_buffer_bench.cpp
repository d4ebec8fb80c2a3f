// Figures of the delay buffer on this machine: cost per packet, release lateness against the
// due time, idle wake-ups, and memory held per buffered payload byte.
//
//   ring_buffer_bench [--seconds N] [--quick]
//   N: stream length of each lateness run (default 15); --quick (or VELMORA_BENCH_QUICK=1):
//   5 s lateness runs and a 2 s idle measurement, about half a minute in all.
//   --lateness D1,D2,...: only the lateness runs, at these delays in ms.

#include "common/logging.h"
#include "common/media_arena.h"
#include "ring_buffer/media_sync_buffer.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

// The delay buffer's own clock: packets are stamped and aged by it.
double clock_now() { return real_clock()->now(); }

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::ceil(p * v.size()));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

SharedBytes payload(std::size_t n) { return SharedBytes(std::vector<std::uint8_t>(n, 0x5a)); }

// A payload held the way the ingest holds a received message's body.
SharedBytes media_payload(std::size_t n) {
  auto body = new_media_body(n, n);
  std::memset(body.get(), 0x5a, n);
  return SharedBytes(std::move(body), n);
}

// Waits until `count` reaches `n`, polling every `poll` (short only where the wait is timed).
void wait_count(const std::atomic<std::size_t>& count, std::size_t n,
                std::chrono::microseconds poll = std::chrono::microseconds(2000)) {
  while (count.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(poll);
}

// 1. Enqueue and release cost, payloads made beforehand.
void bench_cost() {
  constexpr std::size_t kN = 200'000;
  constexpr int kRounds = 3;
  std::printf("1. Enqueue + release cost per packet (payloads allocated beforehand, %zu packets, best of %d rounds)\n",
              kN, kRounds);

  // a) Each side alone, the queue's memory warmed by earlier rounds: enqueue into a queue where
  //    nothing is due, then lower the delay so all is due and the dispatcher drains it back to back.
  {
    double best_enq = 1e9, best_rel = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<std::size_t> released{0};
      DelayQueue q(1e9, std::int64_t{1} << 40,
                   [&](const Packet&) { released.fetch_add(1, std::memory_order_release); });
      q.start();
      std::vector<Packet> packets(kN);
      for (auto& p : packets) p.data = payload(64);
      auto t0 = Steady::now();
      for (auto& p : packets) q.enqueue_packet(std::move(p));
      auto t1 = Steady::now();
      q.set_delay_ms(1);
      wait_count(released, kN, std::chrono::microseconds(20));
      auto t2 = Steady::now();
      best_enq = std::min(best_enq, std::chrono::duration<double, std::micro>(t1 - t0).count() / kN);
      best_rel = std::min(best_rel, std::chrono::duration<double, std::micro>(t2 - t1).count() / kN);
      q.stop();
    }
    std::printf("   enqueue alone %.3f us/packet + release alone (dispatcher draining a backlog) %.3f us/packet"
                " = %.3f us\n",
                best_enq, best_rel, best_enq + best_rel);
  }
  // b) Steady state with both threads at once: a queue holding a constant backlog of 2000 due
  //    packets; the producer adds one whenever the dispatcher has taken one out.
  {
    constexpr std::size_t kBacklog = 2000;
    std::atomic<std::size_t> released{0};
    DelayQueue q(1e9, 1, [&](const Packet&) { released.fetch_add(1, std::memory_order_release); });
    std::vector<Packet> packets(kN + kBacklog);
    const double old = clock_now() - 10.0;  // every packet is due on arrival
    for (auto& p : packets) {
      p.data = payload(64);
      p.timestamp = old;
    }
    q.start();
    std::size_t sent = 0;
    for (; sent < kBacklog; ++sent) q.enqueue_packet(std::move(packets[sent]));
    const double c0 = cpu_seconds();
    auto t0 = Steady::now();
    while (sent < kN + kBacklog) {
      while (sent - released.load(std::memory_order_acquire) >= kBacklog) std::this_thread::yield();
      q.enqueue_packet(std::move(packets[sent++]));
    }
    wait_count(released, kN + kBacklog, std::chrono::microseconds(20));
    auto t1 = Steady::now();
    const double c1 = cpu_seconds();
    q.stop();
    std::printf("   both at once, steady backlog of %zu: %.3f us/packet wall (throughput), %.3f us/packet CPU of both"
                " threads\n",
                kBacklog, std::chrono::duration<double, std::micro>(t1 - t0).count() / kN, (c1 - c0) * 1e6 / kN);
  }
}

// Overshoot of a bare timed wait on this machine now: the floor under any release lateness.
std::vector<double> timer_overshoot_ms(double seconds) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<double> over;
  const auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; Steady::now() < end; ++i) {
    const auto d = std::chrono::microseconds(500 + (i * 997) % 4500);
    const auto t = Steady::now();
    std::unique_lock l(m);
    cv.wait_for(l, d, [] { return false; });
    over.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t - d).count());
  }
  return over;
}

// 2. Lateness of releases against their due time (arrival + delay), real clock, real delays.
struct LatenessResult {
  std::vector<double> late_ms;
  std::size_t packets = 0;
  std::size_t copies = 0;
  double cpu_us_per_packet = 0;
};

LatenessResult run_stream(std::int64_t delay_ms, double seconds) {
  constexpr double kVideoFps = 60.0, kAudioFps = 47.0;
  constexpr std::size_t kVideoBytes = 12'233, kAudioBytes = 340;  // about 6 Mbit/s together
  const std::size_t n_video = static_cast<std::size_t>(seconds * kVideoFps);
  const std::size_t n_audio = static_cast<std::size_t>(seconds * kAudioFps);

  LatenessResult r;
  std::vector<const std::uint8_t*> video_ptr(n_video), audio_ptr(n_audio);
  std::mutex mu;
  std::atomic<std::size_t> released{0};
  r.late_ms.reserve(n_video + n_audio);
  const double delay_s = static_cast<double>(delay_ms) / 1000.0;
  auto on_ready = [&](const std::vector<const std::uint8_t*>& ptrs) {
    return [&, ptrs_p = &ptrs](const Packet& p) {
      const double late = (clock_now() - (p.timestamp + delay_s)) * 1000.0;
      std::lock_guard lock(mu);
      r.late_ms.push_back(late);
      if (p.data.data() != (*ptrs_p)[static_cast<std::size_t>(*p.pts)]) ++r.copies;
      released.fetch_add(1, std::memory_order_release);
    };
  };
  MediaSyncBuffer buf(120.0, delay_ms, on_ready(video_ptr), on_ready(audio_ptr));
  buf.start();
  const double c0 = cpu_seconds();
  const auto start = Steady::now();
  std::size_t v = 0, a = 0;
  while (v < n_video || a < n_audio) {
    const auto tv = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(v / kVideoFps));
    const auto ta = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(a / kAudioFps));
    const bool video_next = v < n_video && (a >= n_audio || tv <= ta);
    std::this_thread::sleep_until(video_next ? tv : ta);
    Packet p;
    if (video_next) {
      p.data = payload(kVideoBytes);
      p.pts = static_cast<std::int64_t>(v);
      video_ptr[v++] = p.data.data();
      buf.enqueue_video(std::move(p));
    } else {
      p.data = payload(kAudioBytes);
      p.pts = static_cast<std::int64_t>(a);
      audio_ptr[a++] = p.data.data();
      buf.enqueue_audio(std::move(p));
    }
  }
  wait_count(released, n_video + n_audio, std::chrono::microseconds(20'000));
  const double c1 = cpu_seconds();
  buf.stop();
  r.packets = n_video + n_audio;
  r.cpu_us_per_packet = (c1 - c0) * 1e6 / r.packets;
  return r;
}

void bench_lateness(double seconds, const std::vector<std::int64_t>& delays) {
  std::printf("\n2. Release lateness versus due time (arrival + delay), 60 fps video + 47 fps audio\n");
  std::printf("   Real clock and real delays, no shortcut: each run streams %.0f s of packets (stamped on arrival\n"
              "   by the queue) and then waits for the last one to come due, so a run lasts stream + delay.\n",
              seconds);
  auto base = timer_overshoot_ms(3.0);
  std::printf("   Baseline, a bare condition-variable timed wait (0.5-5 ms) on this machine now, 3 s: overshoot"
              " p50 %.3f p99 %.3f max %.3f ms\n",
              percentile(base, 0.5), percentile(base, 0.99), *std::max_element(base.begin(), base.end()));
  std::printf("   %8s %9s %9s %9s %9s %9s %10s %14s\n", "delay_ms", "packets", "p50_ms", "p99_ms", "max_ms", "min_ms",
              "copies", "CPU_us/packet");
  for (std::int64_t d : delays) {
    auto r = run_stream(d, seconds);
    std::printf("   %8lld %9zu %9.3f %9.3f %9.3f %9.3f %10zu %14.2f\n", static_cast<long long>(d), r.packets,
                percentile(r.late_ms, 0.50), percentile(r.late_ms, 0.99),
                *std::max_element(r.late_ms.begin(), r.late_ms.end()),
                *std::min_element(r.late_ms.begin(), r.late_ms.end()), r.copies, r.cpu_us_per_packet);
    std::fflush(stdout);
  }
  std::printf("   (CPU_us/packet: whole process over the run, producer + both dispatchers + callbacks, per packet)\n");
}

// 3. Wake-ups of an idle running pair, counted by wrapping the real clock's waiter and, to catch
//    any other wake-up, from the kernel's context-switch counts of the two dispatch threads.
class CountingClock final : public Clock {
 public:
  double now() override { return real_->now(); }
  std::unique_ptr<Waiter> make_waiter() override { return std::make_unique<CountingWaiter>(real_->make_waiter(), waits); }
  std::atomic<std::uint64_t> waits{0};

 private:
  class CountingWaiter final : public Waiter {
   public:
    CountingWaiter(std::unique_ptr<Waiter> inner, std::atomic<std::uint64_t>& n) : inner_(std::move(inner)), n_(n) {}
    void wait(double s) override {
      inner_->wait(s);
      n_.fetch_add(1, std::memory_order_relaxed);
    }
    void wake() override { inner_->wake(); }

   private:
    std::unique_ptr<Waiter> inner_;
    std::atomic<std::uint64_t>& n_;
  };
  std::shared_ptr<Clock> real_ = real_clock();
};

struct ThreadTotals {
  std::uint64_t switches = 0;  // voluntary + involuntary context switches
  double cpu_seconds = 0;
};

// Sums over this process's threads named `name` (the dispatch threads).
ThreadTotals thread_totals(const std::string& name) {
  ThreadTotals t;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return t;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream status(base + "/status");
    std::string line;
    bool match = false;
    std::uint64_t sw = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) match = line.find(name) != std::string::npos;
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sw += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    if (!match) continue;
    t.switches += sw;
    std::ifstream stat(base + "/stat");
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) ut = std::stoull(field);
      if (i == 15) st = std::stoull(field);
    }
    t.cpu_seconds += double(ut + st) / double(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return t;
}

void bench_idle(double seconds) {
  std::printf("\n3. Idle running pair (started, nothing queued), %.0f s\n", seconds);
  auto measure = [&](std::int64_t delay_ms, bool with_head) {
    auto clock = std::make_shared<CountingClock>();
    MediaSyncBuffer buf(120.0, delay_ms, [](const Packet&) {}, [](const Packet&) {}, clock);
    buf.start();
    if (with_head) {
      // A packet that comes due only after the measurement: the pair sleeps until then.
      Packet v, a;
      v.data = payload(100);
      a.data = payload(100);
      buf.enqueue_video(std::move(v));
      buf.enqueue_audio(std::move(a));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto w0 = clock->waits.load();
    const auto k0 = thread_totals("DelayQueue-Proc");
    const double c0 = cpu_seconds();
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    const double c1 = cpu_seconds();
    const auto k1 = thread_totals("DelayQueue-Proc");
    const auto w1 = clock->waits.load();
    buf.stop();
    std::printf("   delay %6lld ms, %-30s %7.1f wake-ups/s (waits ended), %7.1f context switches/s of the two\n"
                "   %46s dispatch threads; their CPU %.3f%% of one core; whole process %.3f%%\n",
                static_cast<long long>(delay_ms), with_head ? "one packet each, due later:" : "queues empty:",
                (w1 - w0) / secs, (k1.switches - k0.switches) / secs, "",
                (k1.cpu_seconds - k0.cpu_seconds) / secs * 100.0, (c1 - c0) / secs * 100.0);
  };
  measure(0, false);
  measure(3'600'000, true);
}

// 4. Memory held per buffered payload byte at a 60 s delay of a 6 Mbit/s stream: what the process
// has resident now beyond what it had outside the media arena before; so the arena's slabs count
// whole as far as they are resident (spare ones too; nothing else holds blocks in the arena here)
// and the heap by what it took from the system. The heap is trimmed first, so room it had kept
// free counts when payloads take it again.
constexpr std::size_t kVideoBytes = 12'233, kAudioBytes = 340;

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct MemoryBaseline {
  double outside_arena;
};

MemoryBaseline memory_baseline() {
  malloc_trim(0);
  return {resident_bytes() - static_cast<double>(MediaArena::instance().mapped_bytes())};
}

double held_since(const MemoryBaseline& before) { return resident_bytes() - before.outside_arena; }

// a) 60 s of the stream queued at once, as a publisher sending flat out fills a delay.
void bench_memory_at_once() {
  constexpr int kSeconds = 60;
  std::printf("\n4. Memory held at a %d s delay of a 6 Mbit/s stream (60 fps video %zu B + 47 fps audio %zu B)\n",
              kSeconds, kVideoBytes, kAudioBytes);
  const std::size_t n_video = kSeconds * 60, n_audio = kSeconds * 47;
  const double now = clock_now();
  // Stamped over the last 60 s but just under the delay, so nothing comes due or ages out.
  MediaSyncBuffer buf(120.0, kSeconds * 1000 + 5000);
  buf.start();
  const auto before = memory_baseline();
  std::size_t payload_bytes = 0;
  std::size_t v = 0, a = 0;
  while (v < n_video || a < n_audio) {
    const double tv = v / 60.0, ta = a / 47.0;
    Packet p;
    if (v < n_video && (a >= n_audio || tv <= ta)) {
      p.data = media_payload(kVideoBytes);
      p.timestamp = now - kSeconds + tv;
      ++v;
      payload_bytes += kVideoBytes;
      buf.enqueue_video(std::move(p));
    } else {
      p.data = media_payload(kAudioBytes);
      p.timestamp = now - kSeconds + ta;
      ++a;
      payload_bytes += kAudioBytes;
      buf.enqueue_audio(std::move(p));
    }
  }
  const double held = held_since(before);
  const auto stats = buf.stats();
  const double unfilled = static_cast<double>(MediaArena::instance().unfilled_bytes());
  std::printf("   a) queued all at once (payloads in slabs): packets %zu, payload %.1f MB\n"
              "      (total_bytes_buffered %lld), memory grew %.1f MB: %.4f bytes held per payload byte, %.0f bytes\n"
              "      of overhead per packet (payload allocation included), of which %.1f MB is room in the newest\n"
              "      slab that no payload has taken yet (without it %.4f).\n",
              n_video + n_audio, payload_bytes / 1e6,
              static_cast<long long>(stats["total_bytes_buffered"].get<std::int64_t>()), held / 1e6,
              held / payload_bytes, (held - payload_bytes) / (n_video + n_audio), unfilled / 1e6,
              (held - unfilled) / payload_bytes);
  buf.stop();
}

// b), c) The same amount held while the buffer releases as much as arrives: the stream at 30 times
// its pace into a 2 s delay holds the bytes of a 60 s delay, payloads born and freed in the same
// order as at its own pace. Memory is sampled every 20 ms once the delay has filled. At the
// stream's own pace the arena's fast window is scaled by the same factor, so that it sees the
// pace it would see live.
void bench_memory_steady(double seconds, bool own_pace) {
  constexpr double kSpeed = 30.0, kDelay = 2.0;
  auto& arena = MediaArena::instance();
  if (own_pace)
    arena.set_fast_window(std::chrono::duration_cast<std::chrono::steady_clock::duration>(MediaArena::kFastWindow) /
                          static_cast<int>(kSpeed));
  MediaSyncBuffer buf(120.0, static_cast<std::int64_t>(kDelay * 1000), [](const Packet&) {}, [](const Packet&) {});
  buf.start();
  const auto before = memory_baseline();
  std::vector<double> ratios;
  std::size_t v = 0, a = 0;
  const auto t0 = Steady::now();
  auto next_sample = t0 + std::chrono::duration<double>(kDelay + 0.5);
  const auto end = next_sample + std::chrono::duration<double>(seconds);
  while (Steady::now() < end) {
    const double stream_s = std::chrono::duration<double>(Steady::now() - t0).count() * kSpeed;
    while (v / 60.0 <= stream_s || a / 47.0 <= stream_s) {
      Packet p;
      if (v / 60.0 <= a / 47.0) {
        p.data = media_payload(kVideoBytes);
        ++v;
        buf.enqueue_video(std::move(p));
      } else {
        p.data = media_payload(kAudioBytes);
        ++a;
        buf.enqueue_audio(std::move(p));
      }
    }
    if (Steady::now() >= next_sample) {
      const auto buffered = buf.stats()["total_bytes_buffered"].get<std::int64_t>();
      if (buffered > 0) ratios.push_back(held_since(before) / static_cast<double>(buffered));
      next_sample += std::chrono::milliseconds(20);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  buf.stop();
  arena.set_fast_window(MediaArena::kFastWindow);
  if (ratios.empty()) return;
  double sum = 0;
  for (double r : ratios) sum += r;
  std::printf(own_pace ? "   b) held steadily at the stream's own pace (payloads on the heap; run at %.0f x its pace for\n"
                         "      %.0f s, see the source):"
                       : "   c) held steadily while payloads arrive %.0f x faster than live (in slabs), %.0f s:",
              kSpeed, seconds);
  std::printf(" bytes held per payload byte mean %.4f, max %.4f%s\n", sum / ratios.size(), percentile(ratios, 1.0),
              own_pace ? " (target <= 1.05)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 15.0;
  bool quick = std::getenv("VELMORA_BENCH_QUICK") && std::strcmp(std::getenv("VELMORA_BENCH_QUICK"), "0") != 0;
  bool seconds_given = false;
  bool lateness_only = false;
  std::vector<std::int64_t> delays{0, 2000, 10000};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      seconds_given = true;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--lateness") == 0 && i + 1 < argc) {
      // Only the lateness runs, at the given delays (ms, comma-separated).
      lateness_only = true;
      delays.clear();
      for (char* tok = std::strtok(argv[++i], ","); tok; tok = std::strtok(nullptr, ","))
        delays.push_back(std::atoll(tok));
    }
  }
  if (quick && !seconds_given) seconds = 5.0;
  logging::set_silent(true);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("Delay buffer benchmark (%u hardware threads, load average %.2f at start)%s\n\n",
              std::thread::hardware_concurrency(), load[0], quick ? ", quick mode" : "");
  if (!lateness_only) {
    bench_cost();
    bench_memory_at_once();
    bench_memory_steady(quick ? 4.0 : 10.0, true);
    bench_memory_steady(quick ? 4.0 : 10.0, false);
    bench_idle(quick ? 2.0 : 10.0);
  }
  bench_lateness(seconds, delays);
  getloadavg(load, 3);
  std::printf("\nLoad average at the end %.2f.\n", load[0]);
  std::printf("Targets: lateness p99 <= 1 ms; an idle pair wakes only when something is due (0 wake-ups/s, under\n"
              "0.05 %% of a core); no payload copy; memory held at a live pace <= 1.05 x payload bytes.\n");
  return 0;
}
