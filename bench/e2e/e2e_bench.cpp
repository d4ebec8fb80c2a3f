// End-to-end cost of Velmora beside nginx's own RTMP relay (push), in one run on one machine.
//
// Both relays carry the same 6 Mbit/s H.264 + AAC FLV from ffmpeg (-c copy) to the same
// destination nginx, which records what it receives. Three ways of publishing:
//   - flat out, Velmora at delay 0 and at delay 8 s: the relay is warmed up at the file's own
//     pace until the destination receives media and then has received all of the warm-up (the
//     publisher pauses meanwhile), then the rest is pushed as fast as ffmpeg will read it; the publisher stays connected until the destination has stopped receiving for a
//     second (so no message is lost at the end of these runs by design);
//   - real time: ffmpeg -re publishes a cut of the file at its own pace to both relays at once
//     (Velmora at delay 0), in rounds.
//   - added latency: a scripted publisher sends the file's messages at their own pace to both
//     relays (Velmora at delay 0) and straight to a destination at once; destinations of the
//     benchmark's own timestamp each message's arrival (30 s, 10 s in quick mode).
// Figures: CPU seconds of the relay process(es) per GB delivered (recording growth after the
// warm-up), % of one core at real time, and media messages delivered against messages sent
// (sequence headers aside), with the losses at the start (before the relay delivered anything),
// inside the stream and at its end. nginx has no delay: its flat-out figure serves both delays.
//
// Usage: e2e_bench [--seconds N] [--realtime-seconds M] [--rounds R] [--realtime-rounds Q] [--quick]
//   N: length of the flat-out file (default 120 s); M: real-time publish (default 40 s);
//   R: flat-out runs of each, medians reported (default 2); Q: real-time rounds (default 3).
//   --quick (or VELMORA_BENCH_QUICK=1): N 40, M 20, R 1, Q 1, about two minutes; the
//   default takes about six minutes.
//   VELMORA_SERVER=<path> runs another velmora-server build in place of this one.

#include "http_client.h"
#include "latency.h"
#include "support/test_support.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using velmora::test::FlvTag;
using velmora::test::NginxRtmp;
using velmora::test::Process;
using velmora::test::TempDir;

namespace {

// VELMORA_SERVER may name another build of the server (to compare before and after a change).
const fs::path kServerExe = std::getenv("VELMORA_SERVER") ? fs::path(std::getenv("VELMORA_SERVER"))
                                                          : fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora-server";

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

// CPU seconds used so far by one process, all its threads together (those that have ended too),
// read from its CPU-time clock: nanoseconds rather than the 10 ms ticks of /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Context switches so far (voluntary and not) of a process's live threads: how often the relay
// was put to sleep or preempted, which is what a real-time relay's CPU mostly goes on.
double context_switches(pid_t pid) {
  double n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::atof(line.substr(line.find(':') + 1).c_str());
  }
  return n;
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

double context_switches(const std::vector<pid_t>& pids) {
  double n = 0;
  for (pid_t p : pids) n += context_switches(p);
  return n;
}

std::size_t flv_header_end(const std::vector<std::uint8_t>& flv) {
  return ((std::size_t(flv[5]) << 24) | (flv[6] << 16) | (flv[7] << 8) | flv[8]) + 4;
}

// Byte offset in an FLV file of the first tag whose timestamp is `ms` or later (the file's end when none is).
std::size_t flv_offset_at(const std::vector<std::uint8_t>& flv, std::uint32_t ms) {
  std::size_t pos = flv_header_end(flv);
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

// ---- Messages sent against messages delivered

// Sequence headers (a relay resends them on each connection) and the end-of-sequence marker
// (each ffmpeg writes its own when it finishes) are not messages of the stream itself.
bool is_sequence_header(const FlvTag& t) {
  if (t.data.size() < 2) return false;
  if (t.type == 9) return (t.data[0] & 0x0F) == 7 && (t.data[1] == 0 || t.data[1] == 2);  // AVC header, end
  if (t.type == 8) return (t.data[0] >> 4) == 10 && t.data[1] == 0;                        // AAC header
  return false;
}

std::vector<FlvTag> media_messages(std::vector<FlvTag> tags) {
  std::erase_if(tags, [](const FlvTag& t) { return (t.type != 8 && t.type != 9) || is_sequence_header(t); });
  return tags;
}

struct Delivery {
  std::size_t sent = 0;
  std::size_t delivered = 0;
  std::size_t lost_at_start = 0;   // sent before the first one the destination recorded
  std::size_t lost_inside = 0;
  std::size_t lost_at_end = 0;     // sent after the last one the destination recorded
  std::size_t unmatched = 0;       // recorded but not found among the sent (should stay 0)
};

// Walks the recording in order and finds each recorded message among the sent ones of its medium,
// by payload (a relay keeps the order within a medium, not necessarily between audio and video).
Delivery compare_medium(const std::vector<const FlvTag*>& sent, const std::vector<const FlvTag*>& recorded) {
  Delivery d;
  d.sent = sent.size();
  auto h = [](const FlvTag& t) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
  };
  std::vector<std::size_t> hash(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) hash[i] = h(*sent[i]);
  std::size_t next = 0;
  std::optional<std::size_t> first, last;
  for (const FlvTag* r : recorded) {
    const std::size_t rh = h(*r);
    std::size_t j = next;
    while (j < sent.size() && !(hash[j] == rh && sent[j]->data == r->data)) ++j;
    if (j == sent.size()) {
      ++d.unmatched;
      continue;
    }
    if (!first) first = j;
    last = j;
    ++d.delivered;
    next = j + 1;
  }
  if (!first) {
    d.lost_at_start = sent.size();
    return d;
  }
  d.lost_at_start = *first;
  d.lost_at_end = sent.size() - 1 - *last;
  d.lost_inside = (*last - *first + 1) - d.delivered;
  return d;
}

Delivery compare(const std::vector<FlvTag>& sent, const std::vector<FlvTag>& recorded) {
  Delivery total;
  for (std::uint8_t type : {std::uint8_t{8}, std::uint8_t{9}}) {
    std::vector<const FlvTag*> s, r;
    for (auto& t : sent)
      if (t.type == type) s.push_back(&t);
    for (auto& t : recorded)
      if (t.type == type) r.push_back(&t);
    const Delivery d = compare_medium(s, r);
    total.sent += d.sent;
    total.delivered += d.delivered;
    total.lost_at_start += d.lost_at_start;
    total.lost_inside += d.lost_inside;
    total.lost_at_end += d.lost_at_end;
    total.unmatched += d.unmatched;
  }
  return total;
}

// ---- One publish through one relay

struct RunResult {
  double seconds = 0;
  std::uintmax_t bytes = 0;
  double cpu = 0;
  double switches = 0;
  Delivery messages;
  double mb_per_s() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
  double cpu_per_gb() const { return bytes > 0 ? cpu / (double(bytes) / 1e9) : 0; }
  double core_pct() const { return seconds > 0 ? cpu / seconds * 100.0 : 0; }
  double switches_per_mb() const { return bytes > 0 ? switches / (double(bytes) / 1e6) : 0; }
};

struct Relay {
  std::string name;
  std::function<std::string(const std::string& key)> publish_url;
  std::function<bool(const fs::path& recording)> ready;  // the relay delivers to the destination
  std::function<std::vector<pid_t>()> pids;             // whose CPU is counted
};

// Waits until the recording has not grown for a second; returns its size and when it last grew.
std::pair<std::uintmax_t, Clock::time_point> wait_until_quiet(const fs::path& recording,
                                                              Clock::duration quiet = 1s) {
  auto last_size = file_size_or_zero(recording);
  auto last_growth = Clock::now();
  while (Clock::now() - last_growth < quiet) {
    std::this_thread::sleep_for(10ms);
    auto sz = file_size_or_zero(recording);
    if (sz != last_size) {
      last_size = sz;
      last_growth = Clock::now();
    }
  }
  return {last_size, last_growth};
}

// Flat out: ffmpeg reads the file from a pipe, at the file's pace until the relay delivers, then
// (once the warm-up is delivered) as fast as it will read; the run ends when the destination has stopped receiving for a second.
RunResult run_flat(const std::vector<std::uint8_t>& flv, const std::vector<FlvTag>& sent, const fs::path& work,
                   const Relay& relay, const std::string& key, const fs::path& recording, Clock::duration delay) {
  const fs::path fifo = work / (key + ".fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  Process ff({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-probesize", "65536", "-analyzeduration",
              "0", "-f", "flv", "-i", fifo.string(), "-c", "copy", "-f", "flv", relay.publish_url(key)},
             {}, work / (key + ".ffmpeg.log"));
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("open fifo failed");

  std::size_t pos = flv_header_end(flv);
  write_all(fd, flv.data(), pos);
  const auto warm_start = Clock::now();
  while (!relay.ready(recording)) {
    if (Clock::now() - warm_start > 40s)
      throw std::runtime_error(key + ": the relay never delivered; ffmpeg said: " + slurp(work / (key + ".ffmpeg.log")));
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - warm_start).count();
    const std::size_t due = flv_offset_at(flv, static_cast<std::uint32_t>(elapsed_ms) + 1);
    if (due > pos) {
      write_all(fd, flv.data() + pos, due - pos);
      pos = due;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Nothing is counted until the warm-up has been delivered: a delaying relay releases it at the
  // file's pace, which is the real-time case, not flat out.
  wait_until_quiet(recording);
  const auto pids = relay.pids();
  const double cpu0 = cpu_seconds(pids), switches0 = context_switches(pids);
  const auto size0 = file_size_or_zero(recording);
  const auto t0 = Clock::now();
  write_all(fd, flv.data() + pos, flv.size() - pos);
  // The publisher stays connected (the pipe open) until the relay has delivered all it holds:
  // a delaying relay drops what it still holds when the publisher leaves.
  const auto [size1, t1] = wait_until_quiet(recording, delay + 1s);
  RunResult r;
  r.cpu = cpu_seconds(pids) - cpu0;
  r.switches = context_switches(pids) - switches0;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.bytes = size1 - size0;
  ::close(fd);
  ff.wait(30s);
  wait_until_quiet(recording);
  r.messages = compare(sent, media_messages(velmora::test::read_flv_tags(recording)));
  return r;
}

// Real time: ffmpeg -re publishes the whole (cut) file at its own pace; CPU is counted from the
// moment the relay delivers until the destination stops receiving.
// Real time: every relay carries its own ffmpeg -re publish of the same file at the same time, so
// that whatever else the machine does in that minute touches all of them alike.
std::vector<RunResult> run_realtime(const fs::path& file, const std::vector<FlvTag>& sent, const fs::path& work,
                                    const std::vector<const Relay*>& relays, const std::vector<std::string>& keys,
                                    const std::vector<fs::path>& recordings) {
  std::vector<std::unique_ptr<Process>> ffs;
  for (std::size_t i = 0; i < relays.size(); ++i)
    ffs.push_back(std::make_unique<Process>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", file.string(),
                                 "-c", "copy", "-f", "flv", relays[i]->publish_url(keys[i])},
        std::map<std::string, std::string>{}, work / (keys[i] + ".ffmpeg.log")));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < relays.size(); ++i)
    while (!relays[i]->ready(recordings[i])) {
      if (Clock::now() - start > 40s)
        throw std::runtime_error(keys[i] + ": the relay never delivered; ffmpeg said: " +
                                 slurp(work / (keys[i] + ".ffmpeg.log")));
      std::this_thread::sleep_for(10ms);
    }
  std::vector<RunResult> out(relays.size());
  std::vector<std::vector<pid_t>> pids;
  std::vector<double> cpu0, switches0;
  std::vector<std::uintmax_t> size0;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    pids.push_back(relays[i]->pids());
    cpu0.push_back(cpu_seconds(pids[i]));
    switches0.push_back(context_switches(pids[i]));
    size0.push_back(file_size_or_zero(recordings[i]));
  }
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < relays.size(); ++i)
    if (ffs[i]->wait(std::chrono::hours(1)) != 0)
      throw std::runtime_error(keys[i] + ": ffmpeg failed: " + slurp(work / (keys[i] + ".ffmpeg.log")));
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const auto [size1, t1] = wait_until_quiet(recordings[i]);
    RunResult& r = out[i];
    r.cpu = cpu_seconds(pids[i]) - cpu0[i];
    r.switches = std::max(0.0, context_switches(pids[i]) - switches0[i]);  // threads that ended take theirs along
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.bytes = size1 - size0[i];
    r.messages = compare(sent, media_messages(velmora::test::read_flv_tags(recordings[i])));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

double median_of(const std::vector<RunResult>& runs, double (RunResult::*f)() const) {
  std::vector<double> v;
  for (auto& r : runs) v.push_back((r.*f)());
  return median(v);
}

std::string messages_text(const std::vector<RunResult>& runs) {
  std::size_t sent = 0, delivered = 0, start = 0, inside = 0, end = 0, unmatched = 0;
  for (auto& r : runs) {
    sent += r.messages.sent;
    delivered += r.messages.delivered;
    start += r.messages.lost_at_start;
    inside += r.messages.lost_inside;
    end += r.messages.lost_at_end;
    unmatched += r.messages.unmatched;
  }
  char buf[200];
  std::snprintf(buf, sizeof buf, "%zu / %zu (lost: %zu at start, %zu inside, %zu at end%s)", delivered, sent, start,
                inside, end, unmatched ? ", some recorded messages not found among the sent" : "");
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = std::getenv("VELMORA_BENCH_QUICK") && std::strcmp(std::getenv("VELMORA_BENCH_QUICK"), "0") != 0;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") quick = true;
  double seconds = quick ? 40 : 120;
  double rt_seconds = quick ? 20 : 40;
  int rounds = quick ? 1 : 2;
  int rt_rounds = quick ? 1 : 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--realtime-seconds") rt_seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--realtime-rounds") rt_rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  rt_seconds = std::min(rt_seconds, seconds);
  try {
    velmora::test::require_program("ffmpeg");
    if (!fs::exists(kServerExe)) throw std::runtime_error("velmora-server is not built: " + kServerExe.string());
    TempDir work;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("End-to-end relay cost, Velmora beside nginx rtmp push (%u hardware threads, load average %.2f at "
                "start)%s\n",
                std::thread::hardware_concurrency(), load[0], quick ? ", quick mode" : "");

    std::printf("Making a %.0f s, 6 Mbit/s H.264 + AAC test file...\n", seconds);
    std::fflush(stdout);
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
    const auto sent_all = media_messages(velmora::test::read_flv_tags(src));
    // The real-time file: the same stream cut after rt_seconds.
    const fs::path rt_src = work.path() / "realtime.flv";
    const std::size_t rt_end = flv_offset_at(flv, static_cast<std::uint32_t>(rt_seconds * 1000));
    std::ofstream(rt_src, std::ios::binary).write(flv_text.data(), static_cast<std::streamsize>(rt_end));
    const auto sent_rt = media_messages(velmora::test::read_flv_tags(rt_src));
    std::printf("Test file: %.1f MB, %zu media messages; real-time cut: %.0f s, %zu media messages\n\n", flv.size() / 1e6,
                sent_all.size(), rt_seconds, sent_rt.size());
    std::fflush(stdout);

    NginxRtmp dest(velmora::test::free_port());
    dest.start();

    const auto web = velmora::test::free_port(), ingest = velmora::test::free_port();
    fs::create_directories(work.path() / "appdata");
    Process server({kServerExe.string(), "--web-port", std::to_string(web), "--ingest-port", std::to_string(ingest)},
                   {{"APPDATA", (work.path() / "appdata").string()}, {"HOME", work.path().string()},
                    {"XDG_CONFIG_HOME", (work.path() / "config").string()}},
                   work.path() / "velmora.log");
    if (!velmora::test::wait_for_port(web, 10s) || !velmora::test::wait_for_port(ingest, 10s))
      throw std::runtime_error("velmora-server did not start");
    velmora::test::http_post(web, "/api/twitch_server", json{{"server", "127.0.0.1:" + std::to_string(dest.port())}}.dump());
    auto set_delay = [&](int ms) {
      velmora::test::http_post(web, "/api/set_delay", json{{"delay_ms", ms}}.dump());
    };
    const Relay velmora{"velmora-server",
                        [&](const std::string& key) { return "rtmp://127.0.0.1:" + std::to_string(ingest) + "/live/" + key; },
                        // Media, not just the header and metadata written at publish.
                        [&](const fs::path& rec) { return file_size_or_zero(rec) > 100000; },
                        [&] { return std::vector<pid_t>{server.pid()}; }};

    NginxRtmp push(velmora::test::free_port(), "push rtmp://127.0.0.1:" + std::to_string(dest.port()) + "/app; record off;");
    push.start();
    pid_t push_master = 0;
    std::ifstream(push.folder() / "nginx.pid") >> push_master;
    const Relay nginx{"nginx rtmp push",
                      [&](const std::string& key) { return "rtmp://127.0.0.1:" + std::to_string(push.port()) + "/app/" + key; },
                      [&](const fs::path& rec) { return file_size_or_zero(rec) > 100000; },
                      [&] { return with_children(push_master); }};

    int n = 0;
    auto flat = [&](const Relay& relay, Clock::duration delay) {
      const std::string key = "flat" + std::to_string(n++);
      auto r = run_flat(flv, sent_all, work.path(), relay, key, dest.record_file(key), delay);
      fs::remove(dest.record_file(key));
      return r;
    };
    auto realtime = [&](const Relay& a, const Relay& b) {
      const std::vector<std::string> keys{"rt" + std::to_string(n), "rt" + std::to_string(n + 1)};
      n += 2;
      const std::vector<fs::path> recs{dest.record_file(keys[0]), dest.record_file(keys[1])};
      auto r = run_realtime(rt_src, sent_rt, work.path(), {&a, &b}, keys, recs);
      for (auto& rec : recs) fs::remove(rec);
      return r;
    };

    // Interleaved, so that a change of machine load touches both sides alike.
    std::vector<RunResult> v0, v8, ng;
    for (int i = 0; i < rounds; ++i) {
      std::printf("flat-out round %d of %d...\n", i + 1, rounds);
      std::fflush(stdout);
      set_delay(0);
      v0.push_back(flat(velmora, 0s));
      ng.push_back(flat(nginx, 0s));
      set_delay(8000);
      v8.push_back(flat(velmora, 8s));
    }
    set_delay(0);
    std::vector<RunResult> vrt, nrt;
    std::vector<double> rt_ratios;
    for (int i = 0; i < rt_rounds; ++i) {
      std::printf("real-time round %d of %d (%.0f s, both relays at once)...\n", i + 1, rt_rounds, rt_seconds);
      std::fflush(stdout);
      auto both = realtime(velmora, nginx);
      vrt.push_back(both[0]);
      nrt.push_back(both[1]);
      rt_ratios.push_back(both[1].cpu_per_gb() > 0 ? both[0].cpu_per_gb() / both[1].cpu_per_gb() : 0.0);
    }
    const double lat_seconds = std::min(rt_seconds, quick ? 10.0 : 30.0);
    std::printf("added latency (%.0f s, both relays and straight at once)...\n", lat_seconds);
    std::fflush(stdout);
    // Each path ends at a destination of the benchmark's own, which timestamps what arrives.
    const auto d0 = velmora::test::free_port(), d1 = velmora::test::free_port(), d2 = velmora::test::free_port();
    velmora::test::http_post(web, "/api/twitch_server", json{{"server", "127.0.0.1:" + std::to_string(d0)}}.dump());
    NginxRtmp push_lat(velmora::test::free_port(), "push rtmp://127.0.0.1:" + std::to_string(d1) + "/app; record off;");
    push_lat.start();
    const auto latency = velmora::bench::measure_latency(velmora::test::read_flv_tags(src), lat_seconds, 3.0,
                                                         {{ingest, "live", "lat0", d0},
                                                          {push_lat.port(), "app", "lat1", d1},
                                                          {d2, "app", "lat2", d2}});
    push_lat.stop();
    std::printf("\n");
    push.stop();
    ::kill(server.pid(), SIGINT);
    server.wait(15s);
    dest.stop();

    const double n_flat = median_of(ng, &RunResult::cpu_per_gb), n_rt = median_of(nrt, &RunResult::cpu_per_gb);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%d flat-out run(s) of each (medians), then %d real-time round(s) with both relays publishing at\n"
                "once (medians). CPU of the relay process(es) per GB delivered to the destination after the warm-up;\n"
                "context switches of their threads per MB.\n\n",
                rounds, rt_rounds);
    std::printf("%-34s %9s %9s %12s %10s %8s %12s\n", "", "MB", "MB/s", "CPU s per GB", "% of core", "vs nginx",
                "switches/MB");
    auto row = [&](const char* label, const std::vector<RunResult>& runs, double nginx_cpu_gb) {
      std::vector<double> mb;
      for (auto& r : runs) mb.push_back(r.bytes / 1e6);
      const double cpu_gb = median_of(runs, &RunResult::cpu_per_gb);
      std::printf("%-34s %9.1f %9.1f %12.2f %10.2f %7.2fx %12.0f\n", label, median(mb),
                  median_of(runs, &RunResult::mb_per_s), cpu_gb, median_of(runs, &RunResult::core_pct),
                  ratio(cpu_gb, nginx_cpu_gb), median_of(runs, &RunResult::switches_per_mb));
    };
    row("flat out, velmora, delay 0", v0, n_flat);
    row("flat out, velmora, delay 8 s", v8, n_flat);
    row("flat out, nginx push", ng, n_flat);
    row("real time, velmora, delay 0", vrt, n_rt);
    row("real time, nginx push", nrt, n_rt);
    std::printf("real time, velmora / nginx CPU per GB in each round:");
    for (double r : rt_ratios) std::printf(" %.2fx", r);
    std::printf(" (median %.2fx)\n", median(rt_ratios));
    std::printf("\nMedia messages delivered / sent (sequence headers and end marker aside; 'at start' = before\n"
                "the relay's first delivered message, which includes its connection set-up):\n");
    std::printf("  flat out, velmora, delay 0:   %s\n", messages_text(v0).c_str());
    std::printf("  flat out, velmora, delay 8 s: %s\n", messages_text(v8).c_str());
    std::printf("  flat out, nginx push:         %s\n", messages_text(ng).c_str());
    std::printf("  real time, velmora, delay 0:  %s\n", messages_text(vrt).c_str());
    std::printf("  real time, nginx push:        %s\n", messages_text(nrt).c_str());
    std::printf("\nLatency at real time, velmora at delay 0: a scripted publisher sends each message in one write\n"
                "to both relays and straight to a destination at once; each destination timestamps the message\n"
                "when it has it whole; the first 3 s left aside. Through a relay minus straight, per message, in ms:\n");
    // Per message: its time through the relay minus its time straight to the destination.
    auto added = [&](const velmora::bench::LatencyResult& via, const velmora::bench::LatencyResult& direct) {
      std::map<std::size_t, double> straight(direct.arrived.begin(), direct.arrived.end());
      std::vector<double> out;
      for (auto [index, ms] : via.arrived)
        if (auto it = straight.find(index); it != straight.end()) out.push_back(ms - it->second);
      return out;
    };
    const auto added_v = added(latency[0], latency[2]), added_n = added(latency[1], latency[2]);
    auto lat_row = [&](const char* name, const velmora::bench::LatencyResult& r, const std::vector<double>& extra) {
      std::vector<double> ms;
      for (auto& a : r.arrived) ms.push_back(a.second);
      std::printf("  %-17s added p50 %6.2f p99 %6.2f max %7.2f; end to end p50 %6.2f p99 %6.2f (%zu of %zu arrived)\n",
                  name, percentile(extra, 0.5), percentile(extra, 0.99), percentile(extra, 1.0), percentile(ms, 0.5),
                  percentile(ms, 0.99), r.arrived.size(), r.sent);
    };
    lat_row("velmora, delay 0", latency[0], added_v);
    lat_row("nginx push", latency[1], added_n);
    {
      std::vector<double> ms;
      for (auto& a : latency[2].arrived) ms.push_back(a.second);
      std::printf("  %-17s end to end p50 %6.2f p99 %6.2f (%zu of %zu arrived)\n", "straight", percentile(ms, 0.5),
                  percentile(ms, 0.99), latency[2].arrived.size(), latency[2].sent);
    }
    getloadavg(load, 3);
    std::printf("\nLoad average at the end %.2f. Targets: CPU per GB at or below nginx's flat out (delay 0 and 8 s),\n"
                "at most 1.2x at real time; no message lost inside or at the end; added latency p99 no worse than nginx's.\n",
                load[0]);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "e2e_bench: " << e.what() << "\n";
    return 1;
  }
}
