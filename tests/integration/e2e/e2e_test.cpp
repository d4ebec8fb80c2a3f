// The real program end to end: ffmpeg publishes to velmora-server, which relays the delayed
// stream to nginx's RTMP module; the recording nginx makes is checked with ffprobe/ffmpeg.
#include "http_client.h"
#include "support/test_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kServerExe = fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora-server";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Media frames (not sequence headers) of a recording or source file, in order.
std::vector<FlvTag> media_frames(const std::vector<FlvTag>& tags) {
  std::vector<FlvTag> out;
  for (auto& t : tags)
    // AVC NAL units and raw AAC frames: not sequence headers, not the end-of-sequence marker.
    if ((t.type == 8 || t.type == 9) && t.data.size() > 1 && t.data[1] == 1) out.push_back(t);
  return out;
}

std::vector<FlvTag> frames_of(const std::vector<FlvTag>& tags, std::uint8_t type) {
  std::vector<FlvTag> out;
  for (auto& t : media_frames(tags))
    if (t.type == type) out.push_back(t);
  return out;
}

std::vector<FlvTag> tags_or_empty(const fs::path& p) {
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

Decode decode(const fs::path& file, const fs::path& work) {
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
    // Every test starts live, with no encoder connected.
    ASSERT_EQ(http_post(web_port_, "/api/set_delay", R"({"delay_ms": 0})").status, 200);
    ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));
  }

  static json status() { return json::parse(http_get(web_port_, "/api/status").body); }

  static std::unique_ptr<Process> publish(const fs::path& clip, const std::string& key) {
    return std::make_unique<Process>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-re", "-i", clip.string(), "-c", "copy",
                                 "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live/" + key},
        std::map<std::string, std::string>{}, work_->path() / (key + ".ffmpeg.log"));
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

TEST_F(EndToEnd, DelaySetBeforePublishingHoldsTheWholeStreamBackByThatMuch) {
  auto r = http_post(web_port_, "/api/set_delay", R"({"delay_ms": 8000})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["mode"], "building_delay");
  auto before = status();
  EXPECT_EQ(before["is_connected"], false);
  EXPECT_EQ(before["target_delay_ms"], 8000);
  EXPECT_EQ(before.size(), 24u);

  const auto rec = nginx_->record_file("a_delay");
  auto ff = publish(clip_a_, "a_delay");
  // Arrival at Velmora: the first media message counted by the ingest.
  ASSERT_TRUE(wait_until([] { return status()["video_frames"].get<long>() > 0; }, 10s, 10ms));
  const auto t_in = Clock::now();
  auto during = status();
  EXPECT_EQ(during["is_connected"], true);
  EXPECT_EQ(during["has_stream_key"], true);

  // Arrival at nginx: the first media frame in its recording.
  ASSERT_TRUE(wait_until([&] { return !media_frames(tags_or_empty(rec)).empty(); }, 15s, 10ms));
  const double lag = seconds_since(t_in);
  EXPECT_NEAR(lag, 8.0, 0.5);
  std::cout << "[ figures  ] first frame reached nginx " << lag << " s after it reached Velmora\n";

  auto delayed = status();
  EXPECT_EQ(delayed["mode"], "delayed");
  EXPECT_EQ(delayed["overlay_mode"], "delayed");
  EXPECT_EQ(delayed["is_forwarding"], true);
  EXPECT_EQ(delayed["is_building"], false);
  EXPECT_EQ(delayed.size(), 30u);
  EXPECT_EQ(delayed["forward_server"], "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/app");
  EXPECT_TRUE(wait_until([] { return std::abs(status()["current_delay_ms"].get<long>() - 8000) < 300; }, 3s, 50ms))
      << status().dump();

  ASSERT_EQ(ff->wait(30s), 0);
  // The relay is closed and dropped once the encoder has gone.
  ASSERT_TRUE(wait_until([] { return status().size() == 24u; }, 15s));
  auto after = status();
  EXPECT_EQ(after["mode"], "disconnected");
  EXPECT_EQ(after["is_forwarding"], false);
  EXPECT_EQ(after.size(), 24u);  // the relay is gone

  // Complete: what was forwarded before the encoder left is the source's beginning, frame by frame
  // (the tail still held in the delay when the encoder stops is not sent).
  auto src = read_flv_tags(clip_a_);
  auto got = read_flv_tags(rec);
  for (std::uint8_t type : {std::uint8_t(9), std::uint8_t(8)}) {
    auto s = frames_of(src, type), g = frames_of(got, type);
    ASSERT_GE(g.size(), s.size() / 4) << "type " << int(type);
    ASSERT_LE(g.size(), s.size());
    for (std::size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i].data, s[i].data) << "type " << int(type) << " frame " << i;
  }
  auto d = decode(rec, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.video_frames, static_cast<long>(frames_of(got, 9).size()));
  EXPECT_EQ(d.audio_frames, static_cast<long>(frames_of(got, 8).size()));
}

TEST_F(EndToEnd, RaisingTheDelayBuildsWithoutAGapAndSkipToLiveReturnsToLive) {
  const auto rec = nginx_->record_file("b_build");
  const auto log_start = slurp(server_log_).size();
  auto ff = publish(clip_b_, "b_build");
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  auto live = status();
  EXPECT_EQ(live["mode"], "live");
  EXPECT_EQ(live["overlay_mode"], "live");
  EXPECT_EQ(live["current_delay_ms"].get<long>(), 0);
  std::this_thread::sleep_for(1s);

  auto r = http_post(web_port_, "/api/set_delay", R"({"delay_ms": 2000})");
  EXPECT_EQ(json::parse(r.body)["mode"], "building_delay");
  auto building = status();
  EXPECT_EQ(building["is_building"], true);
  EXPECT_EQ(building["overlay_mode"], "building_delay");

  // An HTTP request sent to the ingest port meanwhile changes nothing, neither while it is open
  // nor when it goes away without ever completing an RTMP handshake.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), ingest_port_});
    boost::asio::write(s, boost::asio::buffer(std::string("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status()["is_connected"], true);
  }
  std::this_thread::sleep_for(300ms);
  auto after_stray = status();
  EXPECT_EQ(after_stray["is_connected"], true);
  EXPECT_EQ(after_stray["is_forwarding"], true);
  EXPECT_EQ(after_stray["is_building"], true);
  EXPECT_EQ(after_stray["mode"], "building_delay");
  EXPECT_EQ(slurp(server_log_).find("OBS disconnected", log_start), std::string::npos);

  // The build completes: the stream now runs two seconds behind.
  ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, 5s, 50ms));
  EXPECT_TRUE(wait_until([] { return std::abs(status()["current_delay_ms"].get<long>() - 2000) < 300; }, 2s, 50ms))
      << status().dump();
  auto delayed = status();
  EXPECT_EQ(delayed["overlay_mode"], "delayed");
  EXPECT_EQ(delayed["target_delay_ms"], 2000);

  std::this_thread::sleep_for(1s);
  r = http_post(web_port_, "/api/skip_to_live", "");
  EXPECT_EQ(r.body, R"({"success":true,"message":"Skipped to live"})");
  EXPECT_TRUE(wait_until([] { return status()["current_delay_ms"].get<long>() < 200; }, 2s, 50ms)) << status().dump();
  auto back = status();
  EXPECT_EQ(back["target_delay_ms"], 0);
  EXPECT_EQ(back["mode"], "live");
  EXPECT_EQ(back["overlay_mode"], "live");

  ASSERT_EQ(ff->wait(30s), 0);
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  // No gap in the output timestamps across the build, its switch and the skip.
  auto video = frames_of(read_flv_tags(rec), 9);
  ASSERT_GT(video.size(), 150u);
  std::uint32_t worst = 0;
  for (std::size_t i = 1; i < video.size(); ++i) {
    ASSERT_GE(video[i].timestamp, video[i - 1].timestamp);
    worst = std::max(worst, video[i].timestamp - video[i - 1].timestamp);
  }
  EXPECT_LT(worst, 150u) << "largest step between video timestamps (ms)";
  auto d = decode(rec, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.video_frames, static_cast<long>(video.size()));
}

// Ends the nginx worker processes at once (nginx's graceful stop would let the relay's connection
// run on in a worker that is shutting down).
void kill_nginx_workers(const NginxRtmp& nginx) {
  pid_t master = 0;
  std::ifstream(nginx.folder() / "nginx.pid") >> master;
  ASSERT_GT(master, 0);
  ::kill(master, SIGQUIT);  // the master must not start a new worker
  for (pid_t worker : test::child_pids(master)) ::kill(worker, SIGKILL);
}

TEST_F(EndToEnd, DestinationRestartIsReconnectedWithHeadersAndMetadataSentAgain) {
  const auto rec = nginx_->record_file("d_restart");
  auto ff = publish(clip_d_, "d_restart");
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  std::this_thread::sleep_for(1s);
  ASSERT_GT(media_frames(tags_or_empty(rec)).size(), 20u);

  kill_nginx_workers(*nginx_);
  nginx_->stop();
  nginx_->start();
  const auto t_restart = Clock::now();

  // The relay notices the lost connection and reconnects to the new nginx.
  bool saw_reconnecting = wait_until([] { return status().value("is_reconnecting", false); }, 5s, 20ms);
  EXPECT_TRUE(saw_reconnecting) << status().dump();
  EXPECT_EQ(status()["is_forwarding"], false);
  ASSERT_TRUE(wait_forwarding(true, 20s)) << slurp(server_log_);
  EXPECT_LT(seconds_since(t_restart), 12.0);
  auto s = status();
  EXPECT_EQ(s["is_reconnecting"], false);
  EXPECT_EQ(s["reconnect_attempts"], 0);

  ASSERT_EQ(ff->wait(40s), 0);
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  const auto log = slurp(server_log_);
  for (const char* line : {"Twitch connection lost, attempting to reconnect...", "Successfully reconnected to Twitch",
                           "Resending video sequence header after reconnection",
                           "Resending AAC audio sequence header after reconnection",
                           "Resending metadata after reconnection"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("d_restart"), std::string::npos) << "the stream key must not be logged";

  // The recording made after the restart starts with the sequence headers and decodes.
  auto tags = read_flv_tags(rec);
  auto first_video = std::find_if(tags.begin(), tags.end(), [](auto& t) { return t.type == 9; });
  auto first_audio = std::find_if(tags.begin(), tags.end(), [](auto& t) { return t.type == 8; });
  ASSERT_NE(first_video, tags.end());
  ASSERT_NE(first_audio, tags.end());
  EXPECT_EQ(first_video->data.at(0), 0x17);
  EXPECT_EQ(first_video->data.at(1), 0x00);
  EXPECT_EQ(first_audio->data.at(0) >> 4, 10);
  EXPECT_EQ(first_audio->data.at(1), 0x00);
  auto video = frames_of(tags, 9);
  EXPECT_GT(video.size(), 60u);
  auto d = decode(rec, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "") << "the recording after the restart must decode cleanly";
  EXPECT_GE(d.video_frames, 60);
}

// The console program itself: options, the orderly stop, a taken port.
TEST(VelmoraServer, OptionsInterruptAndPortInUse) {
  ASSERT_TRUE(fs::exists(kServerExe)) << kServerExe;
  TempDir dir;
  std::map<std::string, std::string> env{{"APPDATA", dir.path().string()}};

  Process bad({kServerExe.string(), "--no-such-option"}, env, dir.path() / "bad.log");
  EXPECT_EQ(bad.wait(10s), 2);

  const auto web = free_port(), ingest = free_port();
  Process ok({kServerExe.string(), "--web-port", std::to_string(web), "--ingest-port", std::to_string(ingest)}, env,
             dir.path() / "ok.log");
  ASSERT_TRUE(wait_for_port(web, 10s));
  ASSERT_TRUE(wait_for_port(ingest, 10s));
  EXPECT_EQ(http_get(web, "/api/status").status, 200);

  // The pages and their files are served from beside the executable, and nothing outside it.
  for (const char* page : {"/", "/stream", "/dock", "/index.html", "/favicon.svg"}) {
    auto r = http_get(web, page);
    EXPECT_EQ(r.status, 200) << page;
  }
  EXPECT_EQ(http_get(web, "/").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(http_get(web, "/..%2fCMakeCache.txt").status, 404);
  EXPECT_EQ(http_get(web, "/../CMakeCache.txt").status, 404);

  // The same web port again: the second instance fails without starting its ingest.
  const auto ingest2 = free_port();
  Process clash({kServerExe.string(), "--web-port", std::to_string(web), "--ingest-port", std::to_string(ingest2)},
                env, dir.path() / "clash.log");
  EXPECT_EQ(clash.wait(10s), 1);
  EXPECT_FALSE(wait_for_port(ingest2, 200ms));

  ::kill(ok.pid(), SIGINT);
  EXPECT_EQ(ok.wait(10s), 0);
  const auto out = slurp(dir.path() / "ok.log");
  EXPECT_NE(out.find("║                    Velmora Server                            ║"), std::string::npos);
  EXPECT_NE(out.find("Velmora server stopped"), std::string::npos);
  EXPECT_NE(out.find("\nShutting down...\n"), std::string::npos);
  EXPECT_LT(out.find("Velmora server stopped"), out.find("Shutting down..."));
}

}  // namespace
}  // namespace velmora::test
