// The controller's rules: intake, modes, relay connection and reconnection, failure counting,
// forwarding time mark, status figures.
#include "controller_fixture.h"

#include "rtmp_server/ingest_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <thread>

namespace velmora::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

const std::vector<std::string> kBaseKeys = {
    "is_connected",       "is_running",       "mode",           "overlay_mode",    "target_delay_ms",
    "current_delay_ms",   "is_building",      "packets_received", "packets_sent",  "packets_dropped",
    "packets_lost_total", "forward_gap_packets", "packet_loss_pct", "bytes_received", "bytes_sent",
    "video_frames",       "audio_frames",     "buffer_duration_ms", "start_time",    "uptime_seconds",
    "version",            "is_forwarding",    "twitch_server",  "has_stream_key"};
const std::vector<std::string> kRelayKeys = {"is_reconnecting", "reconnect_attempts", "last_connection_error",
                                             "forward_server",  "forward_packets_sent", "forward_bytes_sent"};
// Appended after the relay's members, present with or without a relay.
const std::vector<std::string> kTailKeys = {"ingest_address",        "delay_limited_by_memory", "build_remaining_ms",
                                             "destination_connected", "first_seconds_held",      "longest_delay_held_ms",
                                             "ingest_every_interface", "packets_cut_total",     "viewers_delay_ms"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Controller = ControllerFixture;

TEST_F(Controller, FreshControllerReportsTheInitialState) {
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "Velmora"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Velmora" / "velmora_config.json"));
  EXPECT_EQ(c().overlay_settings(), json::parse(R"({"position": "top-right", "size": "medium"})"));
  auto s = c().status_report();
  EXPECT_EQ(keys_of(s), concat(kBaseKeys, kTailKeys));
  EXPECT_EQ(s["is_connected"], false);
  EXPECT_EQ(s["is_running"], false);
  EXPECT_EQ(s["mode"], "disconnected");
  EXPECT_EQ(s["overlay_mode"], "disconnected");
  EXPECT_EQ(s["target_delay_ms"], 0);
  EXPECT_TRUE(s["start_time"].is_null());
  EXPECT_TRUE(s["uptime_seconds"].is_number_integer());
  EXPECT_EQ(s["uptime_seconds"], 0);
  EXPECT_EQ(s["packet_loss_pct"].dump(), "0.0");
  EXPECT_EQ(s["forward_gap_packets"], 0);
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["is_forwarding"], false);
  EXPECT_EQ(s["twitch_server"], "rtmp://live.twitch.tv/app");
  EXPECT_EQ(s["has_stream_key"], false);
  EXPECT_EQ(s["delay_limited_by_memory"], false);
  EXPECT_EQ(s["build_remaining_ms"], 0);
  EXPECT_EQ(s["destination_connected"], false);
  EXPECT_EQ(s["first_seconds_held"], false);
  EXPECT_TRUE(s["longest_delay_held_ms"].is_null());
  EXPECT_EQ(s["ingest_every_interface"], false);
}

TEST_F(Controller, ConfigurationStreamKeyIsTheInitialKey) {
  ControllerConfig cfg;
  cfg.stream_key = "abc123456";
  make(cfg);
  EXPECT_EQ(c().stream_key(), "abc123456");
  EXPECT_EQ(c().status_report()["has_stream_key"], true);
}

// Which video bodies are headers to store is wire/'s rule, with its table there; the video rows
// here show what the intake does with each kind (stored and logged, or queued).
TEST_F(Controller, IntakeClassifiesSequenceHeadersByTheirFirstBytes) {
  struct Case {
    const char* what;
    bool video;
    std::initializer_list<int> body;
    const char* stored;  // "video", "aac", "ex" or nullptr when queued
    const char* log;     // a line that must appear, or nullptr
  } cases[] = {
      {"AVC sequence header", true, {0x17, 0x00, 0x00, 0x00, 0x00}, "video", "Video sequence header captured (5 bytes, codec=7)"},
      {"AVC key frame", true, {0x17, 0x01, 0x00, 0x00, 0x00}, nullptr, nullptr},
      {"any codec's key frame header", true, {0x12, 0x00, 0x05}, "video", "codec=2)"},
      {"AAC sequence header", false, {0xAF, 0x00, 0x12, 0x10}, "aac", "Standard AAC audio sequence header captured (4 bytes)"},
      {"AAC raw", false, {0xAF, 0x01, 0x21}, nullptr, nullptr},
      {"AAC one byte", false, {0xAF}, nullptr, nullptr},
      {"enhanced header", false, {0x95, 0x00, 0x01, 0x02, 0x03}, "ex", "Enhanced audio sequence header captured (5 bytes, type=1)"},
      {"enhanced too short", false, {0x95, 0x00, 0x01, 0x02}, nullptr, nullptr},
      {"enhanced, second byte not 0", false, {0x90, 0x4F, 0x00, 0x00, 0x00}, nullptr, nullptr},
      {"sound format 11, top bit set", false, {0xB2, 0x00, 0x00, 0x00, 0x00}, "ex", "(5 bytes, type=3)"},
      {"top bit clear", false, {0x2F, 0x00, 0x00, 0x00, 0x00}, nullptr, nullptr},
  };
  for (auto& cs : cases) {
    logging::Capture cap;
    make();  // fresh stored items per case
    c().on_connected(&encoder_, std::string("127.0.0.1:1"));
    auto body = bytes(cs.body);
    if (cs.video)
      c().recv_video(body, 40);
    else
      c().recv_audio(body, 40);
    const bool queued = cs.stored == nullptr;
    EXPECT_EQ(queued_received(cs.video ? "video" : "audio"), queued ? 1 : 0) << cs.what;
    EXPECT_EQ(c().video_init_frame().same_storage(body), std::string(cs.stored ? cs.stored : "") == "video") << cs.what;
    EXPECT_EQ(c().audio_init_frame().same_storage(body), std::string(cs.stored ? cs.stored : "") == "aac") << cs.what;
    EXPECT_EQ(c().audio_init_frame_ex().same_storage(body), std::string(cs.stored ? cs.stored : "") == "ex") << cs.what;
    if (cs.log) {
      EXPECT_TRUE(cap.contains(cs.log)) << cs.what;
    }
  }
}

TEST_F(Controller, EnhancedAudioDebugLineIsWrittenOnlyAtDebugLevel) {
  c().on_connected(&encoder_, std::nullopt);
  {
    logging::Capture cap;
    c().recv_audio(bytes({0x95, 0x00, 0x01, 0x02}), 0);
    EXPECT_EQ(cap.count("Enhanced RTMP audio"), 0u);
  }
  logging::set_level(spdlog::level::debug);
  logging::Capture cap;
  c().recv_audio(bytes({0x95, 0x00, 0x01, 0x02}), 0);
  c().recv_audio(bytes({0x2F, 0x00}), 0);
  EXPECT_TRUE(cap.contains("Enhanced RTMP audio: first_byte=0x95, packet_type=1, len=4"));
  EXPECT_EQ(cap.count("Enhanced RTMP audio"), 1u);
}

TEST_F(Controller, IntakeQueuesNothingWhileTheBufferIsStopped) {
  c().recv_video(bytes({0x17, 0x01, 0x02}), 0);  // no encoder connected: the buffer is not running
  EXPECT_EQ(queued_received("video"), 0);
  c().on_connected(&encoder_, std::nullopt);
  c().change_delay(60000);  // the packet stays queued while the delay builds
  c().recv_video(bytes({0x17, 0x01, 0x02}), 1234);
  auto stats = buffer_stats();
  EXPECT_EQ(stats["video"]["frames_received"], 1);
  EXPECT_EQ(stats["video"]["bytes_buffered"], 3);
}

TEST_F(Controller, ModeFollowsTargetDelayConnectionAndVideo) {
  // No encoder: raised, lowered or cleared, there is no stream to call building, live or delayed.
  for (std::int64_t d : {5000, 3000, 8000, 0}) {
    logging::Capture cap;
    c().change_delay(d);
    EXPECT_EQ(c().mode(), "disconnected") << d;
    EXPECT_EQ(c().status_report()["mode"], "disconnected") << d;
    EXPECT_TRUE(cap.contains("Delay set to " + std::to_string(d) + "ms, mode: disconnected"));
  }

  c().on_connected(&encoder_, std::string("127.0.0.1:2"));
  EXPECT_EQ(c().mode(), "live");
  struct Step {
    std::int64_t delay;
    const char* mode;
  } steps[] = {{5000, "building_delay"}, {3000, "delayed"}, {3000, "delayed"}, {4000, "building_delay"}, {0, "live"}};
  for (auto& s : steps) {
    logging::Capture cap;
    c().change_delay(s.delay);
    EXPECT_EQ(c().mode(), s.mode) << s.delay;
    EXPECT_TRUE(cap.contains("Delay set to " + std::to_string(s.delay) + "ms, mode: " + s.mode));
  }

  // Connecting with a target above 0 builds; the first video handled while not building turns it
  // "delayed"; audio never changes the mode.
  c().change_delay(4000);
  c().on_connected(&encoder_, std::string("127.0.0.1:3"));
  EXPECT_EQ(c().mode(), "building_delay");
  c().recv_audio(bytes({0xAF, 0x01, 0x00}), 0);
  EXPECT_EQ(c().mode(), "building_delay");
  c().recv_video(bytes({0x17, 0x00, 0x00}), 0);  // a sequence header counts too
  EXPECT_EQ(c().mode(), "delayed");

  c().goto_live();
  EXPECT_EQ(c().mode(), "live");
  EXPECT_EQ(c().target_delay_ms(), 0);
  EXPECT_EQ(c().media_buffer().delay_ms(), 0);

  c().change_delay(3000);
  run(c().on_disconnected(&encoder_));
  c().change_delay(2000);
  EXPECT_EQ(c().mode(), "disconnected");
}

TEST_F(Controller, DelaySetBeforeTheEncoderConnectsHoldsFromTheFirstPacket) {
  run(c().start());
  c().change_delay(5000);  // while nothing is connected
  c().on_connected(&encoder_, std::nullopt);
  EXPECT_EQ(c().mode(), "building_delay");
  EXPECT_EQ(c().media_buffer().delay_ms(), 5000);
  EXPECT_FALSE(c().media_buffer().is_buffering());  // applied at once: nothing goes out live
  c().on_key_received("k");
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }));
  for (int i = 0; i < 5; ++i) c().recv_video(bytes({0x17, 0x01}), 0);
  EXPECT_EQ(c().mode(), "delayed");
  run_for(200ms);
  EXPECT_TRUE(relays_.back()->sent.empty());
  EXPECT_EQ(buffer_stats()["video"]["frames_buffered"], 5);

  // The next connection keeps the delay in force as it is.
  run(c().on_disconnected(&encoder_));
  c().on_connected(&encoder_, std::nullopt);
  EXPECT_EQ(c().media_buffer().delay_ms(), 5000);
}

TEST_F(Controller, FirstConnectionSendsMetadataThenTheThreeHeaders) {
  run(c().start());
  c().on_connected(&encoder_, std::string("127.0.0.1:4"));
  auto meta = bytes({0x02, 0x00, 0x0A});
  run(c().on_meta_received(meta, 0));
  auto avc = bytes({0x17, 0x00, 0x01});
  auto aac = bytes({0xAF, 0x00, 0x12});
  auto ex = bytes({0x95, 0x00, 0x01, 0x02, 0x03});
  c().recv_video(avc, 0);
  c().recv_audio(aac, 0);
  c().recv_audio(ex, 0);

  logging::Capture cap;
  c().on_key_received("secret_stream_key_1");
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }));
  auto relay = relays_.back();
  EXPECT_EQ(relay->url, "rtmp://live.twitch.tv/app");
  EXPECT_EQ(relay->key, "secret_stream_key_1");
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 4; }));
  EXPECT_EQ(relay->sent[0].kind, "metadata");
  EXPECT_TRUE(relay->sent[0].data.same_storage(meta));
  EXPECT_EQ(relay->sent[1].kind, "video");
  EXPECT_TRUE(relay->sent[1].data.same_storage(avc));
  EXPECT_EQ(relay->sent[2].kind, "audio");
  EXPECT_TRUE(relay->sent[2].data.same_storage(aac));
  EXPECT_EQ(relay->sent[3].kind, "audio");
  EXPECT_TRUE(relay->sent[3].data.same_storage(ex));
  for (auto& s : relay->sent) EXPECT_EQ(s.timestamp, 0);
  EXPECT_TRUE(cap.contains("Stream key received from OBS"));
  EXPECT_TRUE(cap.contains("Connecting to Twitch: rtmp://live.twitch.tv/app"));
  EXPECT_TRUE(cap.contains("Forwarding to Twitch enabled"));
  EXPECT_TRUE(cap.contains("Sending stored video sequence header to Twitch (3 bytes)"));
  EXPECT_TRUE(cap.contains("Sending stored Enhanced audio sequence header to Twitch (5 bytes)"));
  for (auto& line : cap.lines()) EXPECT_EQ(line.find("secret_stream_key_1"), std::string::npos) << line;
  EXPECT_FALSE(c().output().time_mark_set());  // a first connection leaves the mark alone
}

TEST_F(Controller, ConnectionWithNothingStoredSendsNothingFirst) {
  auto relay = connect_encoder_and_relay();
  run_for(20ms);
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(Controller, HeadersArrivingWhileConnectedGoOutAtOnceAsTasks) {
  auto relay = connect_encoder_and_relay();
  logging::Capture cap;
  c().recv_video(bytes({0x17, 0x00, 0x09}), 500);
  // The send is a task of its own: nothing has gone out yet, the log line is already there.
  EXPECT_TRUE(relay->sent.empty());
  EXPECT_TRUE(cap.contains("Video sequence header sent to Twitch immediately"));
  c().recv_audio(bytes({0xAF, 0x00, 0x11}), 500);
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 2; }));
  EXPECT_EQ(relay->sent[0].kind, "video");
  EXPECT_EQ(relay->sent[0].timestamp, 0);
  EXPECT_EQ(relay->sent[1].kind, "audio");

  // Metadata is sent and awaited.
  run(c().on_meta_received(bytes({0x02}), 0));
  EXPECT_EQ(relay->sent.back().kind, "metadata");

  // Not connected: stored only.
  relay->connected = false;
  cap.clear();
  c().recv_video(bytes({0x17, 0x00, 0x0A}), 0);
  run_for(10ms);
  EXPECT_FALSE(cap.contains("sent to Twitch immediately"));
  EXPECT_EQ(relay->sent.size(), 3u);
}

// The destination's connection can be up before the encoder sends its sequence headers (both take
// tens of milliseconds). The frames right behind a header must not overtake its send: the
// destination discards frames ahead of their header (video up to the next keyframe) while they
// would count here as delivered.
TEST_F(Controller, FramesBehindAHeaderSentWhileConnectedFollowIt) {
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "one read of the ingest on the loop" : "released from another thread");
    make();
    relays_.clear();
    auto relay = connect_encoder_and_relay();
    auto arrive = [&] {
      c().recv_video(bytes({0x17, 0x00, 0x09}), 0);
      c().recv_audio(bytes({0xAF, 0x00, 0x11}), 0);
      for (int i = 1; i <= 3; ++i) {
        c().recv_video(bytes({0x17, 0x01, i}), 40 * i);
        c().recv_audio(bytes({0xAF, 0x01, i}), 40 * i);
      }
      c().on_ingest_caught_up();
    };
    if (on_loop)
      run([&]() -> boost::asio::awaitable<void> {
        arrive();
        co_return;
      }());
    else
      arrive();
    ASSERT_TRUE(run_until([&] { return relay->sent.size() == 8; }));
    std::vector<std::string> got;
    for (const auto& sent : relay->sent) got.push_back(sent.kind + (sent.data[1] == 0x00 ? " header" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"video header", "audio header", "video", "audio", "video", "audio", "video",
                                             "audio"}));
    EXPECT_EQ(c().output().written(), 6);
    EXPECT_EQ(c().output().lost(), 0);
  }
}

TEST_F(Controller, ReconnectionResendsHeadersThenMetadataAndResetsTheTimeMark) {
  run(c().start());
  c().on_connected(&encoder_, std::nullopt);
  run(c().on_meta_received(bytes({0x02, 0x01}), 0));
  c().recv_video(bytes({0x17, 0x00, 0x01}), 0);
  c().recv_audio(bytes({0xAF, 0x00, 0x12}), 0);
  c().recv_audio(bytes({0x95, 0x00, 0x01, 0x02, 0x03}), 0);
  c().on_key_received("k");
  ASSERT_TRUE(run_until([&] { return !relays_.empty() && relays_.back()->sent.size() == 4; }));
  auto relay = relays_.back();

  // The time mark runs from the first forwarded message.
  EXPECT_EQ(c().output().forward_timestamp(), 0);
  run_for(60ms);
  EXPECT_GE(c().output().forward_timestamp(), 50);

  logging::Capture cap;
  relay->connected = false;
  run(c().handle_connection_failure(relay));
  EXPECT_TRUE(cap.contains("WARNING - Twitch connection lost, attempting to reconnect..."));
  EXPECT_FALSE(c().is_relaying());
  ASSERT_TRUE(run_until([&] { return !c().reconnection_running(); }));
  EXPECT_TRUE(cap.contains("Successfully reconnected to Twitch"));
  EXPECT_TRUE(c().is_relaying());
  ASSERT_EQ(relays_.size(), 2u);  // each attempt is a fresh connection
  auto fresh = relays_.back();
  EXPECT_EQ(c().relay(), fresh);
  EXPECT_EQ(relay->closed_now, 1);
  ASSERT_EQ(fresh->sent.size(), 4u);
  EXPECT_EQ(fresh->sent[0].kind, "video");
  EXPECT_EQ(fresh->sent[1].kind, "audio");
  EXPECT_EQ(fresh->sent[1].data.size(), 3u);
  EXPECT_EQ(fresh->sent[2].kind, "audio");
  EXPECT_EQ(fresh->sent[2].data.size(), 5u);
  EXPECT_EQ(fresh->sent[3].kind, "metadata");
  EXPECT_LT(c().output().forward_timestamp(), 20);  // restarted just after the resend
}

// Frames released while a fresh connection is sent its stored headers and metadata wait for them,
// and video waits for a keyframe: a frame ahead of what it depends on is dropped by the
// destination, and would be counted here as delivered.
TEST_F(Controller, AFreshConnectionGetsTheStoredItemsFirstAndVideoFromAKeyframe) {
  for (bool reconnection : {false, true}) {
    SCOPED_TRACE(reconnection ? "reconnection" : "first connection");
    make();
    relays_.clear();
    prepare_ = nullptr;
    run(c().start());
    c().on_connected(&encoder_, std::string("127.0.0.1:4"));
    run(c().on_meta_received(bytes({0x02, 0x00, 0x0A}), 0));
    c().recv_video(bytes({0x17, 0x00, 0x01}), 0);
    c().recv_audio(bytes({0xAF, 0x00, 0x12}), 0);
    const auto lost_before = c().output().lost();
    if (!reconnection) prepare_ = [](FakeRelay& r) { r.send_pause = 30ms; };
    c().on_key_received("k");
    ASSERT_TRUE(run_until([&] { return c().is_relaying() && !relays_.empty(); }));
    if (reconnection) {
      ASSERT_TRUE(run_until([&] { return relays_.back()->sent.size() == 3; }));
      prepare_ = [](FakeRelay& r) { r.send_pause = 30ms; };
      run_for(40ms);
      relays_.back()->connected = false;
      boost::asio::co_spawn(io_, c().handle_connection_failure(relays_.back()), boost::asio::detached);
      ASSERT_TRUE(run_until([&] { return relays_.size() == 2 && c().is_relaying(); }));
    }
    auto relay = relays_.back();
    // The first stored item is on its way: the encoder's next frames are released now, starting
    // in the middle of a group of pictures.
    for (int frame_type : {2, 2, 1, 2}) {
      c().recv_video(bytes({frame_type << 4 | 7, 0x01, 0}), 0);
      c().recv_audio(bytes({0xAF, 0x01, 0}), 0);
    }
    ASSERT_TRUE(run_until([&] { return relay->sent.size() == 9; }));
    std::vector<std::string> kinds;
    for (auto& sent : relay->sent)
      kinds.push_back(sent.kind + (sent.data[1] != 0x01 ? "" : sent.data[0] == 0x17 ? "+key" : "+"));
    const std::vector<std::string> stored = reconnection ? std::vector<std::string>{"video", "audio", "metadata"}
                                                         : std::vector<std::string>{"metadata", "video", "audio"};
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3), stored);
    // Video before the first keyframe would be useless to the destination: skipped, and lost.
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 3, kinds.end()),
              (std::vector<std::string>{"audio+", "audio+", "video+key", "audio+", "video+", "audio+"}));
    // Forwarded in order; after a reconnection the time mark restarts before the held frames go.
    EXPECT_EQ(c().output().lost(), lost_before + 2);
    EXPECT_LE(relay->sent.back().timestamp, OutputTimeline::kJumpGapMs + 25);
    run(c().on_disconnected(&encoder_));
  }
}

// Video released by the buffer carries its arrival number: wherever the numbers do not follow on,
// the content jumped, and the pictures after the jump refer to pictures the destination never got.
TEST_F(Controller, VideoAfterAJumpInTheReleasedStreamWaitsForAKeyframe) {
  struct Case {
    const char* what;
    // Released in this order: "K7" a keyframe numbered 7, "P7" an inter picture, "A" audio,
    // "P-" an inter picture that never went through a queue (no number); a trailing "!" marks a
    // packet after which the queue had lost packets (pruning, its memory budget), a "~" one after
    // a delay change's cut. The pictures skipped after a jump are lost only when something was.
    std::vector<std::string> released;
    std::vector<std::string> forwarded;
    bool skipped_are_lost = false;
  } cases[] = {
      {"numbers that follow on", {"K1", "P2", "P3", "P4"}, {"K1", "P2", "P3", "P4"}},
      {"a gap where the queue lost packets (pruning, the memory budget)",
       {"K1", "P2", "P5!", "A", "P6", "K7", "P8"},
       {"K1", "P2", "A", "K7", "P8"},
       true},
      {"a gap a delay change cut (a skip to live, a decrease)",
       {"K1", "P2", "P5~", "A", "P6", "K7", "P8"},
       {"K1", "P2", "A", "K7", "P8"}},
      {"a gap with nothing discarded (a build's start from a delay goes live ahead of the queue)",
       {"K1", "P2", "P5", "P6", "K7"},
       {"K1", "P2", "K7"}},
      {"a step back: a build's switch goes back to content sent before",
       {"K1", "P2", "P3", "P4", "P2", "P3", "K4", "P5"},
       {"K1", "P2", "P3", "P4", "K4", "P5"}},
      {"a jump that lands on a keyframe loses nothing", {"K1", "P2", "K6", "P7"}, {"K1", "P2", "K6", "P7"}},
      {"a jump while already waiting for a keyframe after the connection's headers",
       {"P1", "P2", "P5", "K6", "P7"},
       {"K6", "P7"},
       true},
      {"the same picture twice", {"K1", "P2", "P2", "P3", "K9"}, {"K1", "P2", "K9"}},
      {"pictures that never went through a queue are left alone", {"K1", "P-", "P2", "P-"}, {"K1", "P-", "P2", "P-"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    make();
    auto relay = connect_encoder_and_relay();
    for (const auto& r : tc.released) {
      if (r == "A") {
        c().output().release_audio(Packet{bytes({0xAF, 0x01}), 0, "audio"});
        continue;
      }
      Packet p{bytes({r[0] == 'K' ? 0x17 : 0x27, 0x01, 0}), 0, "video"};
      if (r[1] != '-') p.seq = std::stoul(r.substr(1));
      if (r.back() == '!') p.discarded_before = Packet::Discarded::lost;
      if (r.back() == '~') p.discarded_before = Packet::Discarded::cut;
      p.data = bytes({r[0] == 'K' ? 0x17 : 0x27, 0x01, static_cast<int>(p.seq)});
      c().output().release_video(p);
    }
    const auto skipped = static_cast<std::int64_t>(tc.released.size() - tc.forwarded.size());
    const std::int64_t lost = tc.skipped_are_lost ? skipped : 0;
    ASSERT_TRUE(run_until([&] {
      return relay->sent.size() + c().output().lost() + c().output().cut() == tc.released.size();
    }));
    std::vector<std::string> got;
    for (const auto& sent : relay->sent) {
      if (sent.kind == "audio") {
        got.push_back("A");
        continue;
      }
      const int seq = sent.data[2];
      got.push_back(std::string(sent.data[0] == 0x17 ? "K" : "P") + (seq == 0 ? "-" : std::to_string(seq)));
    }
    EXPECT_EQ(got, tc.forwarded);
    // The pictures held back are lost or cut, and the status says which.
    auto status = c().status_report();
    EXPECT_EQ(c().output().lost(), lost);
    EXPECT_EQ(c().output().cut(), skipped - lost);
    EXPECT_EQ(status["forward_gap_packets"], lost);
    EXPECT_EQ(status["packets_lost_total"], lost);
  }
}

TEST_F(Controller, ASkipToLiveThatDiscardsQueuedVideoResumesAtTheNextKeyframe) {
  c().change_delay(1000);  // in force from the first packet
  auto relay = connect_encoder_and_relay();
  c().recv_video(bytes({0x17, 0x01, 1}), 0);
  c().recv_video(bytes({0x27, 0x01, 2}), 0);
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 2; }));
  c().recv_video(bytes({0x27, 0x01, 3}), 0);
  c().recv_video(bytes({0x27, 0x01, 4}), 0);
  c().goto_live();  // 3 and 4 are discarded unsent
  c().recv_video(bytes({0x27, 0x01, 5}), 0);
  c().recv_audio(bytes({0xAF, 0x01, 6}), 0);
  c().recv_video(bytes({0x27, 0x01, 7}), 0);
  c().recv_video(bytes({0x17, 0x01, 8}), 0);
  c().recv_video(bytes({0x27, 0x01, 9}), 0);
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 5; }));
  run_for(20ms);
  std::vector<int> got;
  for (const auto& sent : relay->sent) got.push_back(sent.data[2]);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 6, 8, 9}));  // audio goes on meanwhile
  // Pictures 5 and 7 waited for the keyframe after the streamer's skip: cut, not lost.
  EXPECT_EQ(c().status_report()["forward_gap_packets"], 0);
  EXPECT_EQ(c().output().cut(), 2);
}

// What the streamer's delay changes discard is counted apart from loss, and neither total shrinks
// when the encoder leaves and the buffer is stopped.
TEST_F(Controller, CutsAreCountedApartFromLossAndTheStreamsTotalsNeverShrink) {
  ControllerConfig cfg;
  cfg.buffer_max_bytes = 8 * 10;  // video may hold 70 bytes: seven of the packets below
  make(cfg);
  c().change_delay(60'000);
  auto relay = connect_encoder_and_relay();
  for (int i = 0; i < 10; ++i) c().recv_video(bytes({i == 0 ? 0x17 : 0x27, 0x01, i, 0, 0, 0, 0, 0, 0, 0}), 40 * i);
  auto s = c().status_report();
  EXPECT_EQ(s["packets_lost_total"], 3);  // the memory budget failed the delay: lost
  EXPECT_EQ(s["packets_cut_total"], 0);
  EXPECT_EQ(s["viewers_delay_ms"], 60'000);
  c().goto_live();  // the seven still queued are the streamer's cut
  s = c().status_report();
  EXPECT_EQ(s["packets_lost_total"], 3);
  EXPECT_EQ(s["packets_cut_total"], 7);
  EXPECT_EQ(s["viewers_delay_ms"], 0);
  run(c().on_disconnected(&encoder_));
  s = c().status_report();
  EXPECT_EQ(s["packets_lost_total"], 3);
  EXPECT_EQ(s["packets_dropped"], 3);
  EXPECT_EQ(s["packets_cut_total"], 7);
  EXPECT_TRUE(s["viewers_delay_ms"].is_null());
  // A new stream counts afresh.
  c().on_connected(&encoder_, std::string("127.0.0.1:50000"));
  s = c().status_report();
  EXPECT_EQ(s["packets_lost_total"], 0);
  EXPECT_EQ(s["packets_cut_total"], 0);
  (void)relay;
}

TEST_F(Controller, SendsRefusedOnAnOpenConnectionAreLossesNotAReconnection) {
  // A relay that refuses at its queue bound stays connected: it decides itself when that is a
  // failure, so the controller counts the losses and leaves the connection alone.
  auto relay = connect_encoder_and_relay();
  logging::Capture cap;
  for (int i = 0; i < 25; ++i) relay->video_results.push_back(false);
  for (int i = 0; i < 25; ++i) release_one(true, i);
  EXPECT_EQ(c().fail_count(), 25);
  EXPECT_FALSE(c().reconnection_running());
  EXPECT_EQ(relays_.size(), 1u);
  EXPECT_EQ(c().output().lost(), 25);
  // The connection is up: the relay's own warning tells of drops at its bound, not this one.
  EXPECT_EQ(cap.count("not forwarded: the Twitch connection is down"), 0u);
  release_one(true, 25);
  EXPECT_EQ(c().fail_count(), 0);
  EXPECT_EQ(c().output().written(), 1);
}

TEST_F(Controller, AFailedSendThatLosesTheConnectionReconnectsAtOnce) {
  auto relay = connect_encoder_and_relay();
  relay->failed_send_disconnects = true;
  relay->video_results.push_back(false);
  logging::Capture cap;
  release_one(true, 1);
  EXPECT_EQ(c().output().lost(), 1);
  ASSERT_TRUE(run_until([&] { return cap.contains("Twitch connection lost, attempting to reconnect..."); }));
  EXPECT_EQ(c().fail_count(), 0);  // reset by the start of the reconnection
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && relays_.size() == 2; }));
  // Later packets flow again, through the new connection.
  release_one(true, 2);
  ASSERT_FALSE(relays_.back()->sent.empty());
  EXPECT_EQ(relays_.back()->sent.back().kind, "video");
  EXPECT_EQ(relays_.back()->sent.back().data[2], 2);
  EXPECT_EQ(c().output().written(), 1);
}

TEST_F(Controller, AudioFailuresNeverCountButALostConnectionIsReconnected) {
  auto relay = connect_encoder_and_relay();
  logging::set_level(spdlog::level::debug);
  logging::Capture cap;
  auto audio = [&] { release_one(false); };
  relay->audio_results = {false};
  audio();
  EXPECT_TRUE(cap.contains("Audio send failed, but waiting for video failure confirmation"));
  EXPECT_EQ(c().fail_count(), 0);
  relay->video_results = {false, false, false};
  for (int i = 0; i < 3; ++i) release_one(true, i);
  cap.clear();
  relay->audio_results = {false};
  audio();
  EXPECT_FALSE(cap.contains("Audio send failed, but"));
  EXPECT_EQ(c().fail_count(), 3);
  EXPECT_FALSE(c().reconnection_running());

  // The audio send is the one that finds the destination gone: no video send can fail any more
  // (packets are dropped while the relay reports itself disconnected), so it reconnects.
  relay->failed_send_disconnects = true;
  relay->audio_results = {false};
  audio();
  ASSERT_TRUE(run_until([&] { return cap.contains("Twitch connection lost, attempting to reconnect..."); }));
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && relays_.size() == 2; }));
  EXPECT_EQ(c().output().lost(), 6);  // every refused send, audio and video
}

TEST_F(Controller, ReadyCallbacksDropPacketsWithoutAConnectedRelay) {
  logging::set_level(spdlog::level::debug);
  run(c().start());
  logging::Capture cap;
  c().output().release_video(Packet{bytes({0x27, 0x01}), 0, "video"});
  EXPECT_TRUE(cap.contains("Video not forwarded: forwarder=False, connected=False, loop=True"));
  auto relay = connect_encoder_and_relay();
  relay->connected = false;
  cap.clear();
  c().output().release_video(Packet{bytes({0x27, 0x01}), 0, "video"});
  c().output().release_audio(Packet{bytes({0xAF, 0x01}), 0, "audio"});
  EXPECT_TRUE(cap.contains("Video not forwarded: forwarder=True, connected=False, loop=True"));
  EXPECT_EQ(cap.count("not forwarded"), 1u);
  run_for(10ms);
  EXPECT_TRUE(relay->sent.empty());
  EXPECT_EQ(c().fail_count(), 0);
}

TEST_F(Controller, ReleasedPacketsReachTheRelayInOrderThroughTheLoop) {
  auto relay = connect_encoder_and_relay();
  for (int i = 0; i < 50; ++i) c().recv_video(bytes({0x17, 0x01, i}), static_cast<std::uint32_t>(i * 33));
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(relay->sent[i].data[2], i);
  std::int64_t last = -1;
  for (auto& s : relay->sent) {
    EXPECT_GE(s.timestamp, last);
    last = s.timestamp;
  }
}

TEST_F(Controller, PacketsReleasedWhileTheIngestReadsLeaveTogetherWhenItCatchesUp) {
  auto relay = connect_encoder_and_relay();
  std::vector<std::size_t> sent_before_catching_up, batched_before_catching_up;
  std::int64_t written_before = -1;
  // On the loop, as the ingest delivers what one read brought in (delay 0: released at once).
  run([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      c().recv_video(bytes({0x17, 0x01, i}), 0);
      c().recv_audio(bytes({0xAF, 0x01, i}), 0);
    }
    sent_before_catching_up.push_back(relay->sent.size());
    batched_before_catching_up.push_back(relay->batched.size());
    written_before = c().output().written();
    c().on_ingest_caught_up();
    // A burst the encoder's departure ends: written before the unpublish.
    c().recv_video(bytes({0x17, 0x01, 3}), 0);
    sent_before_catching_up.push_back(relay->sent.size());
    co_await c().on_disconnected(&encoder_);
  }());
  EXPECT_EQ(sent_before_catching_up, (std::vector<std::size_t>{0, 6}));
  EXPECT_EQ(batched_before_catching_up, std::vector<std::size_t>{6});
  EXPECT_EQ(written_before, 0);
  ASSERT_EQ(relay->sent.size(), 8u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(relay->sent[i].kind, i % 2 == 0 ? "video" : "audio");
    EXPECT_EQ(relay->sent[i].data[2], i / 2);
  }
  EXPECT_EQ(relay->sent[7].kind, "unpublish");
  EXPECT_EQ(c().output().written(), 7);
  EXPECT_EQ(c().output().lost(), 0);
}

TEST_F(Controller, ForwardingTimestampIsMonotonicAndStartsAtTheFirstForwardedMessage) {
  auto relay = connect_encoder_and_relay();
  EXPECT_FALSE(c().output().time_mark_set());
  release_one(false);
  EXPECT_TRUE(c().output().time_mark_set());
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_LE(relay->sent[0].timestamp, 2);
  run_for(150ms);
  release_one(true);
  ASSERT_EQ(relay->sent.size(), 2u);
  EXPECT_GE(relay->sent[1].timestamp, 150);
  EXPECT_LT(relay->sent[1].timestamp, 1000);
}

TEST_F(Controller, StrayConnectionWithoutHandshakeCannotEndTheStream) {
  auto relay = connect_encoder_and_relay();
  int stray = 0;
  logging::Capture cap;
  run(c().on_disconnected(&stray));
  EXPECT_TRUE(c().is_connected());
  EXPECT_EQ(c().mode(), "live");
  EXPECT_EQ(c().relay(), relay);
  EXPECT_EQ(relay->disconnects, 0);
  EXPECT_FALSE(cap.contains("OBS disconnected"));
  EXPECT_EQ(buffer_stats()["video"]["is_running"], true);

  run(c().on_disconnected(&encoder_));
  EXPECT_TRUE(cap.contains("OBS disconnected"));
  EXPECT_FALSE(c().is_connected());
  EXPECT_EQ(c().mode(), "disconnected");
  EXPECT_EQ(c().relay(), nullptr);
  EXPECT_FALSE(c().is_relaying());
  EXPECT_EQ(relay->disconnects, 1);
  EXPECT_EQ(buffer_stats()["video"]["is_running"], false);
}

TEST_F(Controller, NothingReachesTheDestinationAfterTheRelayUnpublishes) {
  auto relay = connect_encoder_and_relay();
  // Forwarding tasks handed to the loop while the teardown closes the relay (the relay still
  // reports itself connected during its closing pause).
  relay->on_unpublish = [&] {
    for (int i = 0; i < 5; ++i) {
      c().output().release_video(Packet{bytes({0x17, 0x02, i}), 0, "video"});
      c().output().release_audio(Packet{bytes({0xAF, 0x01, i}), 0, "audio"});
    }
  };
  run(c().on_disconnected(&encoder_));
  run_for(50ms);
  ASSERT_FALSE(relay->sent.empty());
  EXPECT_EQ(relay->sent.back().kind, "unpublish");
  EXPECT_EQ(c().relay(), nullptr);
}

TEST_F(Controller, EncoderLeavingDuringReconnectionCancelsItQuietly) {
  ControllerConfig cfg;
  cfg.reconnect_delays = {10s};
  make(cfg);
  auto relay = connect_encoder_and_relay();
  relay->connected = false;
  run(c().handle_connection_failure(relay));
  ASSERT_TRUE(c().reconnection_running());
  EXPECT_EQ(c().status_report()["is_reconnecting"], true);
  logging::Capture cap;
  const auto t0 = std::chrono::steady_clock::now();
  run(c().on_disconnected(&encoder_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(cap.contains("Cancelling Twitch reconnection task due to OBS disconnect"));
  EXPECT_FALSE(cap.contains("Failed to reconnect"));
  EXPECT_FALSE(cap.contains("Error during Twitch reconnection"));
  EXPECT_FALSE(c().reconnection_running());
  EXPECT_EQ(c().relay(), nullptr);
  EXPECT_FALSE(c().is_relaying());
  EXPECT_EQ(c().fail_count(), 0);
  EXPECT_FALSE(c().output().time_mark_set());
  EXPECT_EQ(relays_.size(), 1u);
}

TEST_F(Controller, TheAttemptCountNamesTheAttemptUnderWayFromTheStartOfItsWait) {
  // The destination stops mid-stream and refuses the first attempt; the second wait is long
  // enough to look at it.
  ControllerConfig cfg;
  cfg.reconnect_delays = {1s, 10s};
  make(cfg);
  auto relay = connect_encoder_and_relay();
  prepare_ = [](FakeRelay& r) {
    r.connect_result = false;
    r.last_error = "Connection refused";
  };
  logging::Capture cap;
  relay->connected = false;
  run(c().handle_connection_failure(relay));
  ASSERT_EQ(relays_.size(), 1u);  // still the first wait: no attempt made yet
  auto s = c().status_report();
  EXPECT_EQ(s["is_reconnecting"], true);
  EXPECT_EQ(s["reconnect_attempts"], 1);

  ASSERT_TRUE(run_until([&] { return cap.contains("Reconnection attempt 1 failed: Connection refused"); }, 10s));
  EXPECT_EQ(relays_.size(), 2u);
  s = c().status_report();
  EXPECT_EQ(s["is_reconnecting"], true);
  EXPECT_EQ(s["reconnect_attempts"], 2);  // the second wait names the attempt it leads to
  EXPECT_EQ(s["last_connection_error"], "Connection refused");

  run(c().on_disconnected(&encoder_));
  EXPECT_EQ(c().reconnect_attempts(), 0);
  EXPECT_FALSE(c().status_report().contains("reconnect_attempts"));
}

TEST_F(Controller, ADestinationThatDropsEachStreamSoonAfterAcceptingItIsTriedAfterGrowingWaits) {
  // Each connection is accepted, carries a frame and is gone long before it could settle; the
  // waits are the schedule's in small.
  ControllerConfig cfg;
  cfg.reconnect_delays = {20ms, 40ms, 80ms, 160ms};
  make(cfg);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> made;  // when each relay was made: the moment of its attempt
  prepare_ = [&](FakeRelay&) { made.push_back(Clock::now()); };
  logging::Capture cap;
  connect_encoder_and_relay();
  std::vector<int> shown;  // the attempt the status names once each loss is seen
  std::vector<Clock::duration> gaps;
  for (int frame = 0; frame < 6; ++frame) {
    auto relay = relays_.back();
    c().recv_video(bytes({0x17, 0x01, frame}), 0);
    ASSERT_TRUE(run_until([&] { return !relay->sent.empty(); }));
    // The destination drops the stream: the next frame finds the connection gone.
    relay->connected = false;
    const auto lost_at = Clock::now();
    c().recv_video(bytes({0x27, 0x01, frame}), 0);
    ASSERT_TRUE(run_until([&] { return c().reconnection_running(); }));
    shown.push_back(c().status_report()["reconnect_attempts"].get<int>());
    ASSERT_TRUE(run_until([&] { return relays_.back() != relay && c().is_relaying(); }));
    gaps.push_back(made.back() - lost_at);
  }
  EXPECT_EQ(shown, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // A timer never fires early: each attempt came no sooner than its place in the schedule says.
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], waits[i]) << "attempt " << i + 1;
  EXPECT_EQ(cap.count("Successfully reconnected to Twitch"), 6u);
  // Every attempt connected: nothing failed to reconnect.
  EXPECT_FALSE(cap.contains("Failed to reconnect"));
  run(c().on_disconnected(&encoder_));
}

TEST_F(Controller, OnlyAConnectionThatStayedUpCarryingMediaStartsTheWaitsAgain) {
  ControllerConfig cfg;
  cfg.reconnect_delays = {20ms, 10s};
  cfg.reconnect_settle_time = 200ms;
  make(cfg);
  connect_encoder_and_relay();
  // The current connection carries a frame (or not), stays up for `up_for`, and is dropped; the
  // status then names the attempt under way.
  auto drop = [&](bool media, std::chrono::milliseconds up_for) {
    auto relay = relays_.back();
    if (media) {
      c().recv_video(bytes({0x17, 0x01, 0x00}), 0);
      EXPECT_TRUE(run_until([&] { return !relay->sent.empty(); }));
    }
    run_for(up_for);
    relay->connected = false;
    c().recv_video(bytes({0x27, 0x01, 0x01}), 0);
    EXPECT_TRUE(run_until([&] { return c().reconnection_running(); }));
    return c().status_report()["reconnect_attempts"].get<int>();
  };
  auto reconnected = [&](std::size_t relays) {
    return run_until([&] { return relays_.size() == relays && c().is_relaying(); });
  };

  // Dropped at once: the first wait.
  EXPECT_EQ(drop(true, 0ms), 1);
  ASSERT_TRUE(reconnected(2));
  // Up past the settle time and carrying media: the waits start again from the first.
  EXPECT_EQ(drop(true, 300ms), 1);
  ASSERT_TRUE(reconnected(3));
  // Up as long, but nothing went through it: the schedule goes on, to its 10 s wait.
  EXPECT_EQ(drop(false, 300ms), 2);
  run_for(100ms);
  EXPECT_EQ(relays_.size(), 3u);

  // The encoder's next stream starts the schedule afresh.
  run(c().on_disconnected(&encoder_));
  c().on_connected(&encoder_, std::nullopt);
  c().on_key_received("live_key");
  ASSERT_TRUE(reconnected(4));
  EXPECT_EQ(drop(true, 0ms), 1);
  ASSERT_TRUE(reconnected(5));
  run(c().on_disconnected(&encoder_));
}

TEST_F(Controller, ADestinationPortPast65535ReachesNoListenerAndTheStatusSaysWhy) {
  namespace ip = boost::asio::ip;
  // A listener where the port number taken modulo 65536 would lead.
  ip::tcp::acceptor listener(io_, {ip::make_address("127.0.0.1"), 0});
  const int port = listener.local_endpoint().port();
  int accepted = 0;
  std::function<void()> accept_next = [&] {
    listener.async_accept([&](boost::system::error_code ec, ip::tcp::socket) {
      if (ec) return;
      ++accepted;
      accept_next();
    });
  };
  accept_next();

  controller_.reset();
  ControllerConfig cfg;
  cfg.ingest_port = 0;
  cfg.web_port = free_port();
  cfg.reconnect_delays = {10ms};
  controller_ = std::make_unique<StreamController>(io_.get_executor(), cfg);  // the real relay
  http::Request req{boost::beast::http::verb::post, "/api/twitch_server", 11};
  req.set(boost::beast::http::field::host, "127.0.0.1:" + std::to_string(c().web_port()));
  req.body() = R"({"server": "127.0.0.1:)" + std::to_string(port + 65536) + R"("})";
  req.prepare_payload();
  run([&]() -> boost::asio::awaitable<void> { co_await c().web_app()->handle(req); }());
  ASSERT_EQ(c().destination_url(), "rtmp://127.0.0.1:" + std::to_string(port + 65536) + "/app");

  run(c().start());
  c().on_connected(&encoder_, std::nullopt);
  logging::Capture cap;
  c().on_key_received("live_secret_key");
  const std::string why = "invalid port in destination URL: " + std::to_string(port + 65536);
  // The first connection and several retries have failed without opening a connection.
  ASSERT_TRUE(run_until([&] { return c().reconnect_attempts() >= 4; }));
  run_for(20ms);
  EXPECT_EQ(accepted, 0);
  EXPECT_TRUE(cap.contains("Error connecting to Twitch: " + why));
  EXPECT_FALSE(cap.contains("live_secret_key"));
  auto s = c().status_report();
  EXPECT_EQ(s["last_connection_error"], why);
  EXPECT_EQ(s["is_reconnecting"], true);
  EXPECT_EQ(s["is_forwarding"], false);
  run(c().on_disconnected(&encoder_));
}

TEST_F(Controller, StatusEndsWithTheIngestAddressInUse) {
  struct Case {
    const char* bind_host;
    const char* shown;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}, {"localhost", "localhost"}, {"192.168.1.20", "192.168.1.20"}};
  for (const auto& cs : cases) {
    controller_.reset();
    ControllerConfig cfg;
    cfg.bind_host = cs.bind_host;
    cfg.ingest_port = 19350;
    cfg.web_port = free_port();
    controller_ = std::make_unique<StreamController>(io_.get_executor(), cfg);
    auto s = c().status_report();
    EXPECT_TRUE(s.contains("ingest_address")) << cs.bind_host;
    EXPECT_EQ(s["ingest_address"], std::string("rtmp://") + cs.shown + ":19350/live") << cs.bind_host;
  }
  // Port 0 leaves the choice to the system: the address names the port the ingest got.
  make();
  run(c().start());
  const auto port = c().ingest_server().bound_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(c().status_report()["ingest_address"], "rtmp://127.0.0.1:" + std::to_string(port) + "/live");
}

TEST_F(Controller, RetriesGoOnWhileTheEncoderPublishesAndUseTheDestinationOfTheMoment) {
  // The destination refuses the first connection and every attempt for a while; the schedule
  // here is the relay's back-off in small, then its last step repeating.
  ControllerConfig cfg;
  cfg.reconnect_delays = {5ms, 10ms, 20ms};
  make(cfg);
  bool up = false;
  prepare_ = [&](FakeRelay& r) {
    r.connect_result = up;
    if (!up) r.last_error = "Connection refused";
  };
  run(c().start());
  c().on_connected(&encoder_, std::nullopt);
  logging::Capture cap;
  c().on_key_received("k");
  ASSERT_TRUE(run_until([&] { return cap.contains("Failed to connect to Twitch"); }));
  ASSERT_TRUE(run_until([&] { return c().reconnect_attempts() >= 6; }));
  EXPECT_TRUE(cap.contains("Failed to reconnect to Twitch after all attempts"));
  auto s = c().status_report();
  EXPECT_EQ(s["is_reconnecting"], true);
  EXPECT_GE(s["reconnect_attempts"].get<int>(), 6);
  EXPECT_EQ(s["last_connection_error"], "Connection refused");
  EXPECT_EQ(s["is_forwarding"], false);
  EXPECT_EQ(s["is_connected"], true);

  // A destination saved during the outage is the one the next attempt uses.
  http::Request req{boost::beast::http::verb::post, "/api/twitch_server", 11};
  req.set(boost::beast::http::field::host, "127.0.0.1:" + std::to_string(c().web_port()));
  req.set(boost::beast::http::field::content_type, "application/json");
  req.body() = R"({"server": "backup.example.net"})";
  req.prepare_payload();
  run([&]() -> boost::asio::awaitable<void> { co_await c().web_app()->handle(req); }());
  up = true;
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }));
  EXPECT_EQ(relays_.back()->url, "rtmp://backup.example.net/app");
  EXPECT_EQ(relays_.back()->key, "k");
  EXPECT_TRUE(cap.contains("Successfully reconnected to Twitch"));
  EXPECT_FALSE(c().reconnection_running());
  s = c().status_report();
  EXPECT_EQ(s["is_reconnecting"], false);
  EXPECT_EQ(s["reconnect_attempts"], 0);
  EXPECT_EQ(s["last_connection_error"], nullptr);
}

TEST_F(Controller, ASendThatFindsNoRelayStartsAnAttemptAndStoppingEndsThem) {
  ControllerConfig cfg;
  cfg.reconnect_delays = {5ms};
  make(cfg);
  prepare_ = [](FakeRelay& r) { r.connect_result = false; };
  auto relay = [&] {
    run(c().start());
    c().on_connected(&encoder_, std::nullopt);
    c().on_key_received("k");
    EXPECT_TRUE(run_until([&] { return c().reconnection_running(); }));
    return relays_.back();
  }();
  (void)relay;
  // Stopping processing ends the attempts at once.
  run(c().stop());
  EXPECT_FALSE(c().reconnection_running());
  const auto n = relays_.size();
  run_for(50ms);
  EXPECT_EQ(relays_.size(), n);

  // Without any attempt running, a released packet that finds the relay down starts one.
  run(c().start());
  c().on_connected(&encoder_, std::nullopt);
  EXPECT_FALSE(c().reconnection_running());
  prepare_ = {};
  c().recv_video(bytes({0x17, 0x01}), 0);
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }));
  EXPECT_EQ(c().output().lost(), 1);

  // A stored header or metadata that finds the relay down does the same.
  relays_.back()->connected = false;
  run(c().on_meta_received(bytes({0x02, 0x01}), 0));
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && relays_.back()->connected; }));

  run(c().on_disconnected(&encoder_));
  EXPECT_FALSE(c().reconnection_running());
}

TEST_F(Controller, ARelayThatCannotBeMadeEndsTheOldPublication) {
  auto relay = connect_encoder_and_relay("k2");
  factory_throws_ = true;
  logging::Capture cap;
  c().on_key_received("k3");
  ASSERT_TRUE(run_until([&] { return cap.contains("Error connecting to Twitch: invalid port in URL"); }));
  EXPECT_EQ(relay->closed_now, 1);  // the old key's publication does not go on
  EXPECT_FALSE(c().is_relaying());
  EXPECT_TRUE(c().reconnection_running());
  auto s = c().status_report();
  EXPECT_EQ(s["is_forwarding"], false);
  EXPECT_EQ(s["is_reconnecting"], true);
  factory_throws_ = false;
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }, 10s));
}

TEST_F(Controller, NewStreamKeyClosesTheOldRelayAtOnceAndOldTasksLeaveTheNewOneAlone) {
  run(c().start());
  c().on_connected(&encoder_, std::nullopt);
  // The first relay is slow to connect; a second key arrives meanwhile.
  prepare_ = [](FakeRelay& r) { r.connect_delay = 200ms; };
  c().on_key_received("first");
  ASSERT_TRUE(run_until([&] { return relays_.size() == 1; }));
  prepare_ = {};
  c().on_key_received("second");
  ASSERT_TRUE(run_until([&] { return relays_.size() == 2 && c().is_relaying(); }));
  auto first = relays_[0], second = relays_[1];
  EXPECT_EQ(first->closed_now, 1);
  EXPECT_EQ(first->disconnects, 0);  // no graceful close: the destination sees one publisher
  run_for(300ms);                    // the first connection task ends late
  EXPECT_EQ(c().relay(), second);
  EXPECT_TRUE(c().is_relaying());
  EXPECT_EQ(second->key, "second");

  // A reconnection of the second relay is cut short by a third key and cannot clobber it.
  second->connected = false;
  run(c().handle_connection_failure(second));
  EXPECT_TRUE(c().reconnection_running());
  c().on_key_received("third");
  ASSERT_TRUE(run_until([&] { return relays_.size() == 3 && c().is_relaying(); }));
  ASSERT_TRUE(run_until([&] { return !c().reconnection_running(); }));
  run_for(300ms);
  EXPECT_EQ(c().relay(), relays_[2]);
  EXPECT_TRUE(c().is_relaying());
  EXPECT_EQ(second->closed_now, 1);
}

TEST_F(Controller, StatusReportsTheBuildsTimeLeftAndWhetherTheDestinationIsConnected) {
  auto s = c().status_report();
  EXPECT_EQ(s["build_remaining_ms"], 0);
  EXPECT_EQ(s["destination_connected"], false);

  auto relay = connect_encoder_and_relay();
  s = c().status_report();
  // Connected, nothing written yet: the status can tell this from a destination that is away.
  EXPECT_EQ(s["destination_connected"], true);
  EXPECT_EQ(s["is_forwarding"], false);
  EXPECT_EQ(s["build_remaining_ms"], 0);

  // The figure is the delay buffer's own build clock, restarted by each change during a build
  // (the bounds leave room for a slow sanitizer run; the clock is the real one here).
  c().change_delay(120000);
  s = c().status_report();
  EXPECT_EQ(s["is_building"], true);
  EXPECT_LE(s["build_remaining_ms"].get<std::int64_t>(), 120000);
  EXPECT_GT(s["build_remaining_ms"].get<std::int64_t>(), 110000);
  run_for(std::chrono::milliseconds(30));
  EXPECT_LT(c().status_report()["build_remaining_ms"].get<std::int64_t>(), 120000);
  c().change_delay(10000);
  s = c().status_report();
  EXPECT_LE(s["build_remaining_ms"].get<std::int64_t>(), 10000);
  EXPECT_GT(s["build_remaining_ms"].get<std::int64_t>(), 5000);
  c().goto_live();
  EXPECT_EQ(c().status_report()["build_remaining_ms"], 0);

  relay->connected = false;
  EXPECT_EQ(c().status_report()["destination_connected"], false);
}

TEST_F(Controller, LossesAreCountedWhereTheyHappenWhateverThePolling) {
  ControllerConfig cfg;
  cfg.reconnect_delays = {10s};  // the outage below lasts
  make(cfg);
  auto relay = connect_encoder_and_relay();
  relay->packets_sent = 5;
  auto s1 = c().status_report();
  std::vector<std::string> want = kBaseKeys;
  want.insert(want.end(), kRelayKeys.begin(), kRelayKeys.end());
  want.push_back("forward_packets_dropped");
  EXPECT_EQ(keys_of(s1), concat(want, kTailKeys));
  EXPECT_EQ(s1["forward_gap_packets"], 0);
  EXPECT_EQ(s1["is_forwarding"], false);  // nothing written yet
  EXPECT_EQ(s1["forward_server"], "rtmp://live.twitch.tv/app");
  EXPECT_EQ(s1["forward_packets_sent"], 5);

  // 100 released: 10 refused by the relay (queue bound), the rest written.
  for (int i = 0; i < 10; ++i) relay->video_results.push_back(false);
  for (int i = 0; i < 100; ++i) {
    c().recv_video(bytes({0x17, 0x01}), 0);
    if (i % 7 == 0) c().status_report();  // polling changes nothing
  }
  ASSERT_TRUE(run_until([&] { return c().output().written() + c().output().lost() == 100; }));
  auto s2 = c().status_report();
  EXPECT_EQ(s2["forward_gap_packets"], 10);
  EXPECT_EQ(s2["packets_lost_total"], 10);
  EXPECT_EQ(s2["packet_loss_pct"], 10.0);
  EXPECT_EQ(s2["packets_sent"], 100);
  EXPECT_EQ(s2["is_forwarding"], true);
  EXPECT_EQ(relay->sent.size(), 90u);

  // The relay down: 20 released packets are dropped, and each is counted once, however often
  // the status is asked for.
  relay->connected = false;
  relay->last_error = "Connection reset by peer";
  for (int i = 0; i < 20; ++i) c().recv_video(bytes({0x17, 0x01}), 0);
  ASSERT_TRUE(run_until([&] { return c().output().lost() == 30 && c().reconnection_running(); }));
  for (int i = 0; i < 5; ++i) c().status_report();
  auto s3 = c().status_report();
  EXPECT_EQ(s3["packets_lost_total"], 30);
  EXPECT_EQ(s3["packet_loss_pct"], 25.0);
  EXPECT_EQ(s3["is_forwarding"], false);
  EXPECT_EQ(s3["is_reconnecting"], true);
  EXPECT_EQ(s3["last_connection_error"], "Connection reset by peer");
  EXPECT_EQ(c().output().written() + c().output().lost(), 120);
}

// The loss figure's own clock, moved by hand (read from the loop and the dispatch threads).
struct ManualClock {
  std::atomic<std::chrono::steady_clock::rep> ticks{std::chrono::steady_clock::now().time_since_epoch().count()};
  void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
  LossWindow::NowFn fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
  }
};

TEST_F(Controller, PacketsPrunedOverTheBufferBudgetCountAsLost) {
  ControllerConfig cfg;
  cfg.buffer_max_bytes = 8 * 1024;
  make(cfg);
  ManualClock clock;
  c().output().loss_window().set_clock(clock.fn());
  c().change_delay(60000);  // chosen before the encoder connects: held from the first packet
  connect_encoder_and_relay();
  for (int i = 0; i < 40; ++i) c().recv_video(SharedBytes(std::vector<std::uint8_t>(500, 0x17)), 0);
  const auto over = buffer_stats()["video"]["frames_dropped_over_budget"].get<std::int64_t>();
  EXPECT_GT(over, 20);
  // Counted as the intake drops them, not when the status is read.
  EXPECT_EQ(c().output().loss_window().lost(), over);
  auto s = c().status_report();
  EXPECT_EQ(s["packets_dropped"], over);
  EXPECT_EQ(s["packets_lost_total"], over);
  EXPECT_EQ(s["packets_sent"], 0);
  EXPECT_EQ(s["packet_loss_pct"], 100.0);
  EXPECT_EQ(s["delay_limited_by_memory"], true);  // the 60 s delay is not held
  // Nothing written yet, but the start is no longer whole: no calm "first seconds held".
  EXPECT_EQ(c().output().written(), 0);
  EXPECT_EQ(s["first_seconds_held"], false);
  clock.advance(10s);
  s = c().status_report();
  EXPECT_EQ(s["packet_loss_pct"], 0.0);
  EXPECT_EQ(s["packets_lost_total"], over);
  c().goto_live();
  EXPECT_EQ(c().status_report()["delay_limited_by_memory"], false);
}

// A build over the budget: the cuts take packets that went out live, so nothing is lost, but the
// delay being built cannot be held.
TEST_F(Controller, BudgetCutsDuringABuildLimitTheDelayWithoutALoss) {
  ControllerConfig cfg;
  cfg.buffer_max_bytes = 8 * 1024;
  make(cfg);
  auto relay = connect_encoder_and_relay();
  c().change_delay(60000);
  ASSERT_TRUE(c().media_buffer().is_buffering());
  for (int i = 0; i < 40; ++i) c().recv_video(SharedBytes(std::vector<std::uint8_t>(500, 0x17)), 0);
  ASSERT_TRUE(run_until([&] { return c().output().written() == 40; }));
  auto s = c().status_report();
  EXPECT_EQ(s["packets_sent"], 40);
  EXPECT_EQ(s["packets_dropped"], 0);
  EXPECT_EQ(s["packets_lost_total"], 0);
  EXPECT_EQ(s["delay_limited_by_memory"], true);
}

// The loss figure covers about the last ten seconds: once the stream flows again it returns to 0,
// however often it is read meanwhile, while the totals keep the whole stream's losses.
TEST_F(Controller, TheLossFigureRecoversOnceTheStreamFlowsAgainAndTheTotalKeepsTheLoss) {
  ManualClock clock;
  c().output().loss_window().set_clock(clock.fn());
  auto relay = connect_encoder_and_relay();
  // An outage's worth of refused sends among 100 released.
  for (int i = 0; i < 30; ++i) relay->video_results.push_back(false);
  for (int i = 0; i < 100; ++i) c().recv_video(bytes({0x17, 0x01}), 0);
  ASSERT_TRUE(run_until([&] { return c().output().written() + c().output().lost() == 100; }));
  auto during = c().status_report();
  EXPECT_EQ(during["packet_loss_pct"], 30.0);
  EXPECT_EQ(during["packets_lost_total"], 30);
  std::vector<double> seen;
  for (int second = 1; second <= 12; ++second) {
    clock.advance(1s);
    for (int i = 0; i < 10; ++i) c().recv_video(bytes({0x17, 0x01}), 0);
    ASSERT_TRUE(run_until([&] { return c().output().written() == 70 + 10 * second; }));
    for (int poll = 0; poll < second % 3; ++poll) c().status_report();  // uneven polling
    seen.push_back(c().status_report()["packet_loss_pct"].get<double>());
  }
  EXPECT_GT(seen[8], 0.0);  // 9 s after the losses
  EXPECT_EQ(seen[9], 0.0);  // 10 s after
  EXPECT_EQ(seen.back(), 0.0);
  auto after = c().status_report();
  EXPECT_EQ(after["packets_lost_total"], 30);
  EXPECT_EQ(after["forward_gap_packets"], 30);
  EXPECT_EQ(after["packets_sent"], 220);
}

TEST_F(Controller, IsForwardingOnlyWhilePacketsAreWritten) {
  auto relay = connect_encoder_and_relay();
  EXPECT_EQ(c().status_report()["is_forwarding"], false);
  c().recv_video(bytes({0x17, 0x01}), 0);
  ASSERT_TRUE(run_until([&] { return c().output().written() == 1; }));
  EXPECT_EQ(c().status_report()["is_forwarding"], true);
  relay->connected = false;
  EXPECT_EQ(c().status_report()["is_forwarding"], false);
  relay->connected = true;
  EXPECT_EQ(c().status_report()["is_forwarding"], true);
  // A fresh connection forwards once something is written on it, not on the last one's writes.
  relay->connected = false;
  run(c().handle_connection_failure(relay));
  ASSERT_TRUE(run_until([&] { return !c().reconnection_running() && c().is_relaying(); }));
  EXPECT_EQ(c().status_report()["is_forwarding"], false);
  c().recv_video(bytes({0x17, 0x01}), 0);
  ASSERT_TRUE(run_until([&] { return c().output().written() == 2; }));
  EXPECT_EQ(c().status_report()["is_forwarding"], true);
  run_for(2200ms);  // nothing written for more than 2 s
  EXPECT_EQ(c().status_report()["is_forwarding"], false);
}

TEST_F(Controller, StatusReportsConnectionTimesAndTheIngestDenominator) {
  c().on_connected(&encoder_, std::nullopt);
  auto s = c().status_report();
  EXPECT_TRUE(s["start_time"].is_number_float());
  EXPECT_TRUE(s["uptime_seconds"].is_number_float());
  EXPECT_EQ(s["is_connected"], true);
  EXPECT_EQ(s["overlay_mode"], "live");
  run(c().on_disconnected(&encoder_));
  auto after = c().status_report();
  EXPECT_EQ(after["start_time"], s["start_time"]);  // kept after the encoder left
  EXPECT_GE(after["uptime_seconds"].get<double>(), s["uptime_seconds"].get<double>());
}

TEST_F(Controller, StartTwiceIsOneStartAndStopWorksBeforeStart) {
  logging::Capture cap;
  run(c().stop());
  EXPECT_TRUE(cap.contains("RTMP server stopped"));
  EXPECT_EQ(cap.count("Ring buffer stopped"), 0u);  // the buffer never ran
  EXPECT_TRUE(cap.contains("Velmora server stopped"));
  cap.clear();
  run(c().start());
  run(c().start());
  EXPECT_EQ(cap.count("Starting Velmora server on http://127.0.0.1:"), 1u);
  ASSERT_TRUE(run_until([&] { return cap.contains("RTMP server started on rtmp://127.0.0.1:"); }));
  EXPECT_TRUE(c().is_running());
  run(c().stop());
  EXPECT_FALSE(c().is_running());
}

TEST_F(Controller, IngestPortInUseFailsTheStart) {
  boost::asio::ip::tcp::acceptor blocker(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ControllerConfig cfg;
  controller_.reset();
  cfg.ingest_port = blocker.local_endpoint().port();
  cfg.web_port = free_port();
  controller_ = std::make_unique<StreamController>(io_.get_executor(), cfg);
  logging::Capture cap;
  EXPECT_ANY_THROW(run(c().start()));
  EXPECT_TRUE(cap.contains("RTMP server error: bind: "));
  EXPECT_FALSE(cap.contains(" at /")) << "the library's source location reached the log";
  EXPECT_FALSE(c().is_running());
}

// A quit stops the controller and then destroys it; only the stop of a running buffer is an
// event, logged once for each of its two queues.
TEST_F(Controller, AQuitLogsEachRealStopOfTheBufferOnce) {
  struct Case {
    const char* what;
    bool encoder_leaves_first;
    bool encoder_at_all;
    std::size_t stopped_lines;
  } cases[] = {
      {"encoder connected at the quit", false, true, 2},
      {"encoder gone before the quit", true, true, 2},
      {"no encoder", false, false, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    make();
    logging::Capture cap;
    run(c().start());
    if (k.encoder_at_all) c().on_connected(&encoder_, std::string("127.0.0.1:1"));
    if (k.encoder_leaves_first) run(c().on_disconnected(&encoder_));
    run(c().stop());
    run(c().stop());  // a second stop request changes nothing
    controller_.reset();
    EXPECT_EQ(cap.count("ring_buffer - INFO - Ring buffer stopped"), k.stopped_lines);
    EXPECT_EQ(cap.count("Ring buffer started"), k.encoder_at_all ? 2u : 0u);
  }
}

TEST_F(Controller, OnlyAPublisherDrivesTheStreamAndASecondOneTakesOver) {
  run(c().start());
  bool first_closed = false, second_closed = false;
  int second = 0, player = 0;
  logging::Capture cap;
  run(c().on_publish(&encoder_, std::string("127.0.0.1:1"), [&] { first_closed = true; }));
  c().on_key_received("k");
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }));
  auto first_relay = relays_.back();

  // A client that never published (a player) ends: nothing changes.
  run(c().on_disconnected(&player));
  run(c().on_disconnected(nullptr));
  EXPECT_TRUE(c().is_connected());
  EXPECT_EQ(c().relay(), first_relay);
  EXPECT_EQ(first_relay->disconnects, 0);
  EXPECT_FALSE(cap.contains("OBS disconnected"));

  // The same connection publishing again is no new stream.
  run(c().on_publish(&encoder_, std::string("127.0.0.1:1"), [] {}));
  EXPECT_FALSE(first_closed);
  EXPECT_EQ(cap.count("OBS connected from"), 1u);

  // A second publisher: the first connection is closed and its stream ended, then the new one
  // starts as an encoder connecting does.
  cap.clear();
  run(c().on_publish(&second, std::string("127.0.0.1:2"), [&] { second_closed = true; }));
  EXPECT_TRUE(first_closed);
  EXPECT_FALSE(second_closed);
  EXPECT_EQ(first_relay->disconnects, 1);
  const auto lines = cap.lines();
  auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at("OBS disconnected"), 0);
  EXPECT_LT(at("OBS disconnected"), at("OBS connected from 127.0.0.1:2"));
  EXPECT_TRUE(c().is_connected());
  EXPECT_EQ(c().mode(), "live");
  c().on_key_received("k");
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && relays_.size() == 2; }));

  // The old connection's end, noticed late, leaves the new stream alone.
  run(c().on_disconnected(&encoder_));
  EXPECT_TRUE(c().is_connected());
  EXPECT_EQ(c().relay(), relays_.back());
  run(c().on_disconnected(&second));
  EXPECT_FALSE(c().is_connected());
  EXPECT_EQ(c().mode(), "disconnected");
  EXPECT_EQ(c().relay(), nullptr);
}

TEST_F(Controller, PacketsReleasedBeforeTheEncoderLeftAreWrittenBeforeTheUnpublish) {
  auto relay = connect_encoder_and_relay();
  // At delay 0, on their way through the buffer or already handed to the loop, which has not run
  // them yet when the encoder's departure is handled.
  for (int i = 0; i < 5; ++i) {
    c().recv_video(bytes({0x17, 0x01, i}), 0);
    c().recv_audio(bytes({0xAF, 0x01, i}), 0);
  }
  run(c().on_disconnected(&encoder_));
  ASSERT_EQ(relay->sent.size(), 11u);
  EXPECT_EQ(relay->sent.back().kind, "unpublish");
  int video = 0;
  for (std::size_t i = 0; i < 10; ++i) video += relay->sent[i].kind == "video";
  EXPECT_EQ(video, 5);
  EXPECT_EQ(c().output().written(), 10);
  EXPECT_EQ(c().output().lost(), 0);
}

// ---- quick sends whose outcome the relay reports later ---------------------------------------

TEST_F(Controller, PacketsASkipToLiveDiscardedDoNotHoldUpTheEndOfTheStream) {
  ControllerConfig cfg;
  cfg.final_flush_deadline = std::chrono::seconds(60);
  make(cfg);
  c().change_delay(5000);  // in force from the first packet
  auto relay = connect_encoder_and_relay();
  for (int i = 0; i < 5; ++i) c().recv_video(bytes({0x17, 0x01, i}), 0);
  EXPECT_EQ(buffer_stats()["video"]["frames_buffered"], 5);
  c().goto_live();
  // Nothing is held any more: the stream ends at once, not at the flush deadline.
  const auto t0 = std::chrono::steady_clock::now();
  run(c().on_disconnected(&encoder_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(relay->sent[0].kind, "unpublish");
}

TEST_F(Controller, HeldQuickSendsCountOnlyOnceTheRelayReportsThemWritten) {
  auto relay = release_held(5, true);
  run_for(20ms);
  EXPECT_EQ(c().output().written(), 0);
  EXPECT_EQ(c().output().lost(), 0);
  EXPECT_EQ(c().status_report()["is_forwarding"], false);
  relay->finish_held(true);
  EXPECT_EQ(c().output().written(), 10);
  EXPECT_EQ(c().output().lost(), 0);
  EXPECT_EQ(c().status_report()["is_forwarding"], true);
  ASSERT_EQ(relay->sent.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(relay->sent[i].kind, i % 2 == 0 ? "video" : "audio");
    EXPECT_EQ(relay->sent[i].data[2], i / 2);
  }
}

struct HeldFailureCase {
  const char* name;
  bool relay_disconnected;  // the relay reports itself disconnected when it fails them
};

class ControllerHeldFailure : public ControllerFixture, public ::testing::WithParamInterface<HeldFailureCase> {};

TEST_P(ControllerHeldFailure, HeldQuickSendsThatFailAreLostOnceAndALostConnectionReconnects) {
  ControllerConfig cfg;
  cfg.reconnect_delays = {10s};  // the reconnection stays running while it is looked at
  make(cfg);
  auto relay = release_held(5, true);
  logging::Capture cap;
  if (GetParam().relay_disconnected) {
    relay->connected = false;
    relay->last_error = "Connection reset by peer";
  }
  relay->finish_held(false);
  EXPECT_EQ(c().output().lost(), 10);
  run_for(50ms);
  EXPECT_EQ(c().output().lost(), 10);
  EXPECT_EQ(c().output().written(), 0);
  EXPECT_EQ(c().status_report()["packets_lost_total"], 10);
  if (GetParam().relay_disconnected) {
    EXPECT_TRUE(c().reconnection_running());
    EXPECT_EQ(cap.count("Twitch connection lost, attempting to reconnect..."), 1u);
    EXPECT_EQ(cap.count("triggering reconnection"), 1u);
    EXPECT_EQ(c().status_report()["last_connection_error"], "Connection reset by peer");
  } else {
    // Refused on an open connection: losses, not a reason to reconnect.
    EXPECT_FALSE(c().reconnection_running());
    EXPECT_FALSE(cap.contains("attempting to reconnect"));
    EXPECT_EQ(relays_.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ControllerHeldFailure,
                         ::testing::Values(HeldFailureCase{"RelayStaysConnected", false},
                                           HeldFailureCase{"RelayDisconnected", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, EndOfStreamFlushWaitsForHeldQuickSendsBeforeTheUnpublish) {
  auto relay = release_held(5, false);
  bool done = false;
  boost::asio::co_spawn(io_, c().on_disconnected(&encoder_), [&](std::exception_ptr) { done = true; });
  run_for(100ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(relay->disconnects, 0);
  relay->finish_held(true);
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_EQ(relay->sent.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(relay->sent[i].kind, "video");
  EXPECT_EQ(relay->sent.back().kind, "unpublish");
  EXPECT_EQ(c().output().written(), 5);
  EXPECT_EQ(c().output().lost(), 0);
}

TEST_F(Controller, EndOfStreamFlushGivesUpOnHeldQuickSendsAtItsDeadline) {
  ControllerConfig cfg;
  cfg.final_flush_deadline = 150ms;
  make(cfg);
  auto relay = release_held(5, false);
  bool done = false;
  boost::asio::co_spawn(io_, c().on_disconnected(&encoder_), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(relay->sent[0].kind, "unpublish");
  EXPECT_EQ(c().relay(), nullptr);
  // The closed connection fails them later: lost, once each, and nothing reconnects.
  relay->finish_held(false);
  run_for(20ms);
  EXPECT_EQ(c().output().lost(), 5);
  EXPECT_EQ(c().output().written(), 0);
  EXPECT_FALSE(c().reconnection_running());
  EXPECT_EQ(relays_.size(), 1u);
}

// The relay is replaced on the loop while both dispatch threads release packets: the reads of
// the relay on those threads must be race-free (run under ThreadSanitizer).
TEST_F(Controller, ReplacingTheRelayWhileBothDispatchThreadsSendIsRaceFree) {
  auto relay = connect_encoder_and_relay();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // The ready callbacks, called as the dispatch threads call them.
    std::thread v([&] {
      while (!done) {
        c().output().release_video(Packet{bytes({0x17, 0x01}), 0, "video"});
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    std::thread a([&] {
      while (!done) {
        c().output().release_audio(Packet{bytes({0xAF, 0x01}), 0, "audio"});
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    v.join();
    a.join();
  });
  for (int i = 0; i < 40; ++i) {
    c().on_key_received("key" + std::to_string(i));
    run_for(2ms);
  }
  done = true;
  feeder.join();
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && relays_.back()->key == "key39"; }));
  run_for(20ms);
  EXPECT_EQ(relays_.size(), 41u);
}

}  // namespace
}  // namespace velmora::test
