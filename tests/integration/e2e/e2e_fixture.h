#pragma once
// What the end-to-end suites share: velmora-server, nginx and test clips started once per suite,
// and helpers that read recordings and status.
#include "http_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const fs::path kServerExe = fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora-server";
// Members of GET /api/status without a relay, and while a relay exists (which adds its seven).
inline constexpr std::size_t kStatusKeys = 33;
inline constexpr std::size_t kStatusKeysWithRelay = kStatusKeys + 7;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Media frames (not sequence headers) of a recording or source file, in order.
inline std::vector<FlvTag> media_frames(const std::vector<FlvTag>& tags) {
  std::vector<FlvTag> out;
  for (auto& t : tags)
    // AVC NAL units and raw AAC frames: not sequence headers, not the end-of-sequence marker.
    if ((t.type == 8 || t.type == 9) && t.data.size() > 1 && t.data[1] == 1) out.push_back(t);
  return out;
}

inline std::vector<FlvTag> frames_of(const std::vector<FlvTag>& tags, std::uint8_t type) {
  std::vector<FlvTag> out;
  for (auto& t : media_frames(tags))
    if (t.type == type) out.push_back(t);
  return out;
}

// Audio and video messages that went through the delay buffer: all but the sequence headers.
inline std::size_t queued_messages(const std::vector<FlvTag>& tags) {
  return std::count_if(tags.begin(), tags.end(), [](const FlvTag& t) {
    return (t.type == 8 || t.type == 9) && !(t.data.size() > 1 && t.data[1] == 0);
  });
}

// Polls GET /api/status as `pages` open pages would (one request a second each) until stopped.
class StatusPoller {
 public:
  StatusPoller(std::uint16_t port, int pages)
      : thread_([this, port, pages] {
          const auto step = std::chrono::milliseconds(1000 / pages);
          while (!stop_) {
            if (http_get(port, "/api/status").status == 200) ++replies_;
            std::this_thread::sleep_for(step);
          }
        }) {}
  ~StatusPoller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int replies() const { return replies_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::thread thread_;
};

inline std::vector<FlvTag> tags_or_empty(const fs::path& p) {
  if (!fs::exists(p)) return {};
  try {
    return read_flv_tags(p);
  } catch (const std::exception&) {
    return {};
  }
}

// Decodes every frame of the file with ffprobe: its exit code, its error output, and the number of
// video and audio frames decoded.
struct Decode {
  int exit_code;
  std::string errors;
  long video_frames = -1;
  long audio_frames = -1;
};

inline Decode decode(const fs::path& file, const fs::path& work) {
  auto out = work / (file.filename().string() + ".probe.out");
  auto err = work / (file.filename().string() + ".probe.err");
  // ffprobe writes its figures to stdout and the decoder's complaints to stderr; keep them apart.
  Process probe({"sh", "-c",
                 "exec ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 '" +
                     file.string() + "' 2>'" + err.string() + "'"},
                {}, out);
  Decode d{probe.wait(120s), slurp(err)};
  std::istringstream lines(slurp(out));
  std::string line;
  while (std::getline(lines, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    long n = std::atol(line.c_str() + comma + 1);
    if (line.rfind("video", 0) == 0) d.video_frames = n;
    if (line.rfind("audio", 0) == 0) d.audio_frames = n;
  }
  return d;
}

// What ffmpeg's decoders say about the file at level error (they say nothing of a clean stream).
inline std::string decoder_errors(const fs::path& file, const fs::path& work) {
  const auto err = work / (file.filename().string() + ".decode.err");
  // The decoded pictures keep the file's millisecond time base: on the default 1/frame-rate grid,
  // a stream whose pictures sit ~29 ms past a 30 fps grid line rounds two of them onto one slot
  // and ffmpeg reports "non monotonically increasing dts" for a stream that has nothing wrong.
  Process dec({"sh", "-c",
               "exec ffmpeg -nostdin -v error -i '" + file.string() + "' -enc_time_base -1 -f null - 2>'" +
                   err.string() + "'"});
  EXPECT_EQ(dec.wait(120s), 0);
  return slurp(err);
}

// velmora-server, nginx and the test clips, shared by every test of the suite.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    require_program("ffmpeg");
    require_program("ffprobe");
    work_ = new TempDir();
    clip_a_ = work_->path() / "a.flv";
    clip_b_ = work_->path() / "b.flv";
    clip_d_ = work_->path() / "d.flv";
    make_test_flv(clip_a_, 12.0);
    make_test_flv(clip_b_, 13.0);
    make_test_flv(clip_d_, 24.0);

    nginx_ = new NginxRtmp(free_port());
    nginx_->start();

    if (!fs::exists(kServerExe)) throw std::runtime_error("velmora-server is not built: " + kServerExe.string());
    web_port_ = free_port();
    ingest_port_ = free_port();
    fs::create_directories(work_->path() / "appdata");
    server_log_ = work_->path() / "velmora-server.log";
    server_ = new Process({kServerExe.string(), "--web-port", std::to_string(web_port_), "--ingest-port",
                           std::to_string(ingest_port_)},
                          {{"APPDATA", (work_->path() / "appdata").string()}}, server_log_);
    if (!wait_for_port(web_port_, 10s) || !wait_for_port(ingest_port_, 10s))
      throw std::runtime_error("velmora-server did not come up: " + slurp(server_log_));
    auto r = http_post(web_port_, "/api/twitch_server",
                       json{{"server", "127.0.0.1:" + std::to_string(nginx_->port())}}.dump());
    if (r.status != 200) throw std::runtime_error("could not set the destination: " + r.body);
  }

  static void TearDownTestSuite() {
    // VELMORA_KEEP_E2E=<folder> keeps the logs and recordings for a look after the run.
    if (const char* keep = std::getenv("VELMORA_KEEP_E2E")) {
      std::error_code ec;
      fs::copy(work_->path(), fs::path(keep) / "work", fs::copy_options::recursive, ec);
      fs::copy(nginx_->folder(), fs::path(keep) / "nginx", fs::copy_options::recursive, ec);
    }
    if (server_) {
      ::kill(server_->pid(), SIGINT);
      const int rc = server_->wait(15s);
      if (rc == -1) server_->terminate();
      EXPECT_EQ(rc, 0) << "velmora-server did not end cleanly";
      const auto log = slurp(server_log_);
      const auto bad = log.find("Sanitizer");
      EXPECT_EQ(bad, std::string::npos) << log.substr(bad > 200 ? bad - 200 : 0, 4000);
      EXPECT_EQ(log.find("runtime error"), std::string::npos);
      delete server_;
    }
    delete nginx_;
    delete work_;
  }

  void SetUp() override {
    // Every test starts live, with no encoder connected and the last stream gone from the
    // destination.
    ASSERT_EQ(http_post(web_port_, "/api/set_delay", R"({"delay_ms": 0})").status, 200);
    ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));
    ASSERT_TRUE(wait_until([] { return !status().value("is_forwarding", false); }, 15s));
  }

  static json status() { return json::parse(http_get(web_port_, "/api/status").body); }

  static std::unique_ptr<Process> publish(const fs::path& clip, const std::string& key) {
    return std::make_unique<Process>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-re", "-i", clip.string(), "-c", "copy",
                                 "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live/" + key},
        std::map<std::string, std::string>{}, work_->path() / (key + ".ffmpeg.log"));
  }

  // A live test pattern (H.264, a keyframe a second, + AAC) published in real time for `seconds`.
  static std::unique_ptr<Process> publish_live(const std::string& key, int seconds) {
    return std::make_unique<Process>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                 "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live/" + key},
        std::map<std::string, std::string>{}, work_->path() / (key + ".ffmpeg.log"));
  }

  // True once the server's log holds `line` after its first `from` bytes.
  static bool logged_since(std::size_t from, const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return slurp(server_log_).find(line, from) != std::string::npos; }, timeout);
  }

  static void set_delay(long ms) {
    auto r = http_post(web_port_, "/api/set_delay", json{{"delay_ms", ms}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Every kind of jump over a stream published with a 2 s delay in force, about 13 s in all: a
  // build from 2 s lowered to 3 s while it runs (forward to live content, then back to the oldest
  // queued), a build from 3 s to 5 s run to its switch, an instant decrease to 1 s, a skip to live.
  static void play_delay_jumps() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    set_delay(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    set_delay(3000);
    ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, std::chrono::seconds(5),
                           std::chrono::milliseconds(50)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    set_delay(5000);
    ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, std::chrono::seconds(5),
                           std::chrono::milliseconds(50)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    set_delay(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(http_post(web_port_, "/api/skip_to_live", "").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }

  static bool wait_forwarding(bool want, std::chrono::milliseconds timeout) {
    return wait_until([&] { return status().value("is_forwarding", false) == want; }, timeout, 50ms);
  }

  static inline TempDir* work_ = nullptr;
  static inline NginxRtmp* nginx_ = nullptr;
  static inline Process* server_ = nullptr;
  static inline fs::path server_log_;
  static inline fs::path clip_a_, clip_b_, clip_d_;
  static inline std::uint16_t web_port_ = 0, ingest_port_ = 0;
};

// Ends the nginx worker processes at once (nginx's graceful stop would let the relay's connection
// run on in a worker that is shutting down).
inline void kill_nginx_workers(const NginxRtmp& nginx) {
  pid_t master = 0;
  std::ifstream(nginx.folder() / "nginx.pid") >> master;
  ASSERT_GT(master, 0);
  ::kill(master, SIGQUIT);  // the master must not start a new worker
  for (pid_t worker : test::child_pids(master)) ::kill(worker, SIGKILL);
}

}  // namespace velmora::test
