// The real program end to end: ffmpeg publishes to velmora-server, which relays the delayed
// stream to nginx's RTMP module; the recording nginx makes is checked with ffprobe/ffmpeg.
#include "e2e_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace velmora::test {
namespace {

TEST_F(EndToEnd, DelaySetBeforePublishingHoldsTheWholeStreamBackByThatMuch) {
  auto r = http_post(web_port_, "/api/set_delay", R"({"delay_ms": 8000})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["mode"], "disconnected");  // no stream yet to build a delay in
  auto before = status();
  EXPECT_EQ(before["mode"], "disconnected");
  EXPECT_EQ(before["is_connected"], false);
  EXPECT_EQ(before["target_delay_ms"], 8000);
  EXPECT_EQ(before.size(), kStatusKeys);
  EXPECT_EQ(before["ingest_address"], "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live");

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
  EXPECT_EQ(delayed.size(), kStatusKeysWithRelay);
  EXPECT_EQ(delayed["forward_server"], "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/app");
  EXPECT_TRUE(wait_until([] { return std::abs(status()["current_delay_ms"].get<long>() - 8000) < 300; }, 3s, 50ms))
      << status().dump();

  ASSERT_EQ(ff->wait(30s), 0);
  // The relay is closed and dropped once the encoder has gone.
  ASSERT_TRUE(wait_until([] { return status().size() == kStatusKeys; }, 15s));
  auto after = status();
  EXPECT_EQ(after["mode"], "disconnected");
  EXPECT_EQ(after["is_forwarding"], false);
  EXPECT_EQ(after.size(), kStatusKeys);  // the relay is gone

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
    // The ingest has taken the first byte for the RTMP version and waits for the rest of a handshake.
    ASSERT_TRUE(logged_since(log_start, "Unexpected RTMP version: 71")) << slurp(server_log_);
    EXPECT_EQ(status()["is_connected"], true);
  }
  ASSERT_TRUE(logged_since(log_start, "Connection closed: ")) << slurp(server_log_);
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

  // No pause in the output across the build, its switch and the skip: audio runs on without a gap,
  // and where the content jumps video resumes at the next keyframe (the clip has one a second).
  const auto tags = read_flv_tags(rec);
  auto video = frames_of(tags, 9);
  ASSERT_GT(video.size(), 150u);
  auto largest_step = [](const std::vector<FlvTag>& frames) {
    std::uint32_t worst = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp);
      if (frames[i].timestamp >= frames[i - 1].timestamp)
        worst = std::max(worst, frames[i].timestamp - frames[i - 1].timestamp);
    }
    return worst;
  };
  EXPECT_LT(largest_step(frames_of(tags, 8)), 150u) << "largest step between audio timestamps (ms)";
  EXPECT_LT(largest_step(video), 1200u) << "largest step between video timestamps (ms)";
  auto d = decode(rec, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.video_frames, static_cast<long>(video.size()));
}

TEST_F(EndToEnd, DestinationRestartIsReconnectedWithHeadersAndMetadataSentAgain) {
  const auto rec = nginx_->record_file("d_restart");
  auto ff = publish(clip_d_, "d_restart");
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  ASSERT_TRUE(wait_until([&] { return media_frames(tags_or_empty(rec)).size() > 20u; }, 10s)) << slurp(server_log_);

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

TEST_F(EndToEnd, EveryMessageSentBeforeTheEncoderLeavesReachesTheDestinationAndTheCountsAgree) {
  // Three pages' worth of status polling throughout: the figures must not depend on it.
  StatusPoller pages(web_port_, 3);
  const auto rec = nginx_->record_file("a_end");
  auto ff = publish(clip_a_, "a_end");
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  ASSERT_EQ(ff->wait(30s), 0);
  ASSERT_TRUE(wait_until([] { return status().size() == kStatusKeys; }, 15s));
  pages.stop();
  EXPECT_GT(pages.replies(), 20);

  // Delay 0: the recording ends with the encoder's last frame; whatever is missing went while the
  // relay was connecting, at the start, and is counted as lost. nginx may still be writing what it
  // read last when the relay has gone: the recording is read once it holds what was delivered.
  const auto figures = status();
  const long sent = figures["packets_sent"].get<long>(), lost = figures["packets_lost_total"].get<long>();
  wait_until([&] { return static_cast<long>(queued_messages(tags_or_empty(rec))) >= sent - lost; }, 10s, 50ms);
  auto src = read_flv_tags(clip_a_);
  auto got = read_flv_tags(rec);
  for (std::uint8_t type : {std::uint8_t(9), std::uint8_t(8)}) {
    auto s = frames_of(src, type), g = frames_of(got, type);
    ASSERT_GT(g.size(), s.size() / 2) << "type " << int(type);
    ASSERT_LE(g.size(), s.size()) << "type " << int(type);
    const auto skipped = s.size() - g.size();
    for (std::size_t i = 0; i < g.size(); ++i)
      ASSERT_EQ(g[i].data, s[skipped + i].data) << "type " << int(type) << " frame " << i;
  }
  // The counters agree with what nginx recorded, whatever the polling.
  EXPECT_EQ(sent, static_cast<long>(queued_messages(src)));
  EXPECT_EQ(sent - lost, static_cast<long>(queued_messages(got))) << figures.dump() << "\n" << slurp(server_log_);
  EXPECT_EQ(figures["forward_gap_packets"].get<long>(), lost);
  std::cout << "[ figures  ] released " << sent << ", recorded " << queued_messages(got) << ", counted lost " << lost
            << "\n";
}

TEST_F(EndToEnd, APlayerOnTheIngestChangesNothingAndASecondEncoderTakesOver) {
  const auto log_start = slurp(server_log_).size();
  const auto rec1 = nginx_->record_file("p_first");
  const auto rec2 = nginx_->record_file("p_second");
  auto first = publish(clip_d_, "p_first");
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);

  // ffprobe plays from the ingest while ffmpeg publishes, then gives up and leaves.
  {
    Process player({"ffprobe", "-v", "error", "-rw_timeout", "2000000",
                    "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live/anything"},
                   {}, work_->path() / "player.log");
    ASSERT_TRUE(logged_since(log_start, "Received command: play")) << slurp(server_log_);
    // A moment in which nothing may change while the player waits for media.
    std::this_thread::sleep_for(500ms);
    auto during = status();
    EXPECT_EQ(during["is_connected"], true);
    EXPECT_EQ(during["mode"], "live");
    EXPECT_EQ(during["is_forwarding"], true);
    player.wait(10s);
  }
  // The player's connection is the first to end since the test began; the controller has seen it go.
  ASSERT_TRUE(logged_since(log_start, "Connection closed: ")) << slurp(server_log_);
  auto after_player = status();
  EXPECT_EQ(after_player["is_connected"], true);
  EXPECT_EQ(after_player["mode"], "live");
  EXPECT_EQ(after_player["is_forwarding"], true);
  auto log = slurp(server_log_);
  EXPECT_EQ(log.find("OBS disconnected", log_start), std::string::npos);
  EXPECT_EQ(log.find("OBS connected from", log_start), log.rfind("OBS connected from"))
      << "the player must not start a new stream";

  // A second encoder publishes: the first one's connection is closed and the new one carries on.
  const auto frames_before = media_frames(tags_or_empty(rec1)).size();
  EXPECT_GT(frames_before, 10u);
  auto second = publish(clip_b_, "p_second");
  EXPECT_NE(first->wait(15s), -1) << "the first encoder's connection must be closed";
  ASSERT_TRUE(wait_until([&] { return media_frames(tags_or_empty(rec2)).size() > 60; }, 15s)) << slurp(server_log_);
  auto taken = status();
  EXPECT_EQ(taken["is_connected"], true);
  EXPECT_EQ(taken["is_forwarding"], true);
  log = slurp(server_log_);
  const auto takeover = log.find("Another encoder started publishing; closing the previous connection", log_start);
  ASSERT_NE(takeover, std::string::npos);
  EXPECT_LT(takeover, log.find("OBS disconnected", takeover));
  EXPECT_LT(log.find("OBS disconnected", takeover), log.find("OBS connected from", takeover));
  ASSERT_EQ(second->wait(30s), 0);
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));
  auto d = decode(rec2, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "");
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

  // The same ingest port again: a server that could never receive says why and ends with 1.
  const auto web2 = free_port();
  Process no_ingest({kServerExe.string(), "--web-port", std::to_string(web2), "--ingest-port", std::to_string(ingest)},
                    env, dir.path() / "no_ingest.log");
  EXPECT_EQ(no_ingest.wait(10s), 1);
  const auto no_ingest_log = slurp(dir.path() / "no_ingest.log");
  EXPECT_NE(no_ingest_log.find("RTMP server error: "), std::string::npos) << no_ingest_log;
  EXPECT_NE(no_ingest_log.find("velmora-server: "), std::string::npos) << no_ingest_log;

  ::kill(ok.pid(), SIGINT);
  EXPECT_EQ(ok.wait(10s), 0);
  const auto out = slurp(dir.path() / "ok.log");
  EXPECT_NE(out.find("║                    Velmora Server                            ║"), std::string::npos);
  EXPECT_NE(out.find("Velmora server stopped"), std::string::npos);
  EXPECT_NE(out.find("\nShutting down...\n"), std::string::npos);
  EXPECT_LT(out.find("Velmora server stopped"), out.find("Shutting down..."));
}

// A program the server starts (or its host starts beside it) inherits nothing: while an encoder
// publishes, the relay sends to the destination and an HTTP client waits, every socket the server
// holds is marked close-on-exec.
TEST_F(EndToEnd, EverySocketTheServerHoldsIsClosedOnExec) {
  auto encoder = publish_live("cloexec", 30);
  ASSERT_TRUE(wait_forwarding(true, 30s)) << slurp(server_log_);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket waiting(io);
  waiting.connect({boost::asio::ip::make_address("127.0.0.1"), web_port_});

  const auto holding = [&](auto&& fits) {
    std::size_t n = 0;
    const auto tcp = tcp_sockets();
    for (const auto& held : held_sockets(server_->pid()))
      for (const auto& t : tcp)
        if (t.inode == held.inode && fits(t)) ++n;
    return n;
  };
  // Each kind of socket is there to be looked at: both listeners, the accepted HTTP and RTMP
  // connections, and the relay's connection to nginx.
  ASSERT_TRUE(wait_until(
      [&] {
        return holding([&](const TcpSocket& t) { return t.listening && t.local_port == web_port_; }) == 1 &&
               holding([&](const TcpSocket& t) { return t.listening && t.local_port == ingest_port_; }) == 1 &&
               holding([&](const TcpSocket& t) { return !t.listening && t.local_port == web_port_; }) >= 1 &&
               holding([&](const TcpSocket& t) { return !t.listening && t.local_port == ingest_port_; }) == 1 &&
               holding([&](const TcpSocket& t) { return t.remote_port == nginx_->port(); }) == 1;
      },
      10s));
  const auto held = held_sockets(server_->pid());
  ASSERT_GE(held.size(), 5u);
  for (const auto& s : held) EXPECT_TRUE(s.close_on_exec) << "descriptor " << s.fd << " (socket " << s.inode << ")";
}

}  // namespace
}  // namespace velmora::test
