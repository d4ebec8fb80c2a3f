// Real encoders publish a known FLV file to the ingest; what arrives must be the file's messages.
#include "common/logging.h"
#include "common/shared_bytes.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "rtmp_server/wire/amf0.h"
#include "support/test_support.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Listening on 127.0.0.1 at `port` (0: any free port).
IngestConfig loopback_config(int port) {
  IngestConfig c;
  c.bind_port = port;
  return c;
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "live_test_key_0123456789";

struct Msg {
  std::uint32_t timestamp;
  std::size_t size;
  std::uint64_t hash;
};

std::uint64_t fnv1a(std::span<const std::uint8_t> data) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

struct Received {
  std::vector<Msg> video, audio;
  std::vector<std::vector<std::uint8_t>> metadata;
  std::vector<std::string> keys;
  int connects = 0, disconnects = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens `n` connections to the ingest and completes their handshakes; they send nothing more.
asio::awaitable<std::vector<asio::ip::tcp::socket>> idle_clients(std::uint16_t port, int n) {
  std::vector<asio::ip::tcp::socket> out;
  for (int i = 0; i < n; ++i) {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::vector<std::uint8_t> c0c1(1 + 1536, 0), s0s1s2(1 + 2 * 1536), c2(1536, 0);
    c0c1[0] = 3;
    co_await asio::async_write(s, asio::buffer(c0c1), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(s0s1s2), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(c2), asio::use_awaitable);
    out.push_back(std::move(s));
  }
  co_return out;
}

// Publishes with `argv` (the URL is appended by the caller) and gathers what the ingest delivers.
// With `idle` > 0, that many clients that complete their handshake and do nothing else hold the
// ingest before the encoder starts; they are closed once the encoder has finished.
Received publish(const std::vector<std::string>& argv, const fs::path& log_file, std::uint16_t port,
                 std::map<std::string, std::string> env, int idle = 0) {
  Received got;
  asio::io_context io;
  IngestCallbacks cbs;
  cbs.on_video = [&](SharedBytes b, std::uint32_t ts) -> asio::awaitable<void> {
    got.video.push_back({ts, b.size(), fnv1a(b.span())});
    co_return;
  };
  cbs.on_audio = [&](SharedBytes b, std::uint32_t ts) -> asio::awaitable<void> {
    got.audio.push_back({ts, b.size(), fnv1a(b.span())});
    co_return;
  };
  cbs.on_metadata = [&](SharedBytes b, std::uint32_t) -> asio::awaitable<void> {
    got.metadata.emplace_back(b.span().begin(), b.span().end());
    co_return;
  };
  cbs.on_stream_key = [&](std::string k) -> asio::awaitable<void> {
    got.keys.push_back(k);
    co_return;
  };
  cbs.on_connect = [&](IngestConnection&) -> asio::awaitable<void> {
    ++got.connects;
    co_return;
  };
  cbs.on_disconnect = [&](IngestConnection&) -> asio::awaitable<void> {
    ++got.disconnects;
    co_return;
  };
  IngestServer server(io.get_executor(), loopback_config(port), cbs);
  std::string failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server.start();
    auto crowd = co_await idle_clients(server.bound_port(), idle);
    asio::steady_timer t(io);
    while (got.connects < idle) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    test::Process encoder(argv, env, log_file);
    auto deadline = std::chrono::steady_clock::now() + 90s;
    // Until the encoder has gone and its connection has ended (or it never connected).
    while (encoder.running() || server.is_connected()) {
      if (!encoder.running()) crowd.clear();
      if (std::chrono::steady_clock::now() > deadline) {
        failure = "encoder did not finish publishing in time";
        break;
      }
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    int rc = encoder.wait(1000ms);
    if (failure.empty() && rc != 0) failure = "encoder exited with " + std::to_string(rc);
    co_await server.stop();
  }, asio::detached);
  io.run();
  if (!failure.empty()) ADD_FAILURE() << failure << "\n" << argv[0] << " log:\n" << read_file(log_file);
  return got;
}

struct Source {
  std::vector<Msg> video, audio;
  std::vector<test::FlvTag> script;
};

Source source_messages(const fs::path& flv, std::uint32_t offset_ms = 0) {
  Source s;
  for (auto& tag : test::read_flv_tags(flv)) {
    Msg m{tag.timestamp + offset_ms, tag.data.size(), fnv1a(tag.data)};
    if (tag.type == 9) s.video.push_back(m);
    else if (tag.type == 8) s.audio.push_back(m);
    else if (tag.type == 18) s.script.push_back(tag);
  }
  return s;
}

void expect_same_messages(const char* medium, const std::vector<Msg>& want, const std::vector<Msg>& got) {
  EXPECT_EQ(got.size(), want.size()) << medium << " message count";
  std::size_t n = std::min(want.size(), got.size());
  int reported = 0;
  for (std::size_t i = 0; i < n && reported < 5; ++i) {
    if (want[i].size != got[i].size || want[i].hash != got[i].hash || want[i].timestamp != got[i].timestamp) {
      ADD_FAILURE() << medium << " #" << i << ": want ts=" << want[i].timestamp << " size=" << want[i].size
                    << " got ts=" << got[i].timestamp << " size=" << got[i].size
                    << (want[i].hash == got[i].hash ? " (same payload)" : " (payload differs)");
      ++reported;
    }
  }
}

// The metadata an encoder sends: AMF0 values carrying "onMetaData" and its properties.
void expect_stream_metadata(const Received& got) {
  ASSERT_EQ(got.metadata.size(), 1u);
  auto values = rtmp::decode_all(got.metadata[0]);
  auto it = std::find_if(values.begin(), values.end(), [](auto& v) { return v.is_string() && v.string == "onMetaData"; });
  ASSERT_NE(it, values.end());
  ASSERT_NE(it + 1, values.end());
  ASSERT_TRUE((it + 1)->is_object());
  auto* width = (it + 1)->find("width");
  ASSERT_NE(width, nullptr);
  EXPECT_EQ(width->number, 320);
}

std::string describe(const rtmp::Amf0Value& v) {
  std::ostringstream o;
  if (v.is_string()) o << '"' << v.string << '"';
  else if (v.is_number()) o << v.number;
  else if (v.type == rtmp::Amf0Marker::boolean) o << (v.boolean ? "true" : "false");
  else if (v.is_object()) {
    o << '{';
    for (auto& p : v.properties) o << p.key << ':' << describe(p.value) << ' ';
    o << '}';
  } else o << "null";
  return o.str();
}

std::string describe(const std::vector<rtmp::Amf0Value>& vs) {
  std::string s;
  for (auto& v : vs) s += describe(v) + " ";
  return s;
}

// The muxer stamps its metadata with the wall-clock time it was written.
void drop_creation_date(std::vector<rtmp::Amf0Value>& values) {
  for (auto& v : values)
    std::erase_if(v.properties, [](auto& p) { return p.key == "creationdate"; });
}

// Metadata as the publisher sent it: the file's data message (but for its creation date), with the
// "@setDataFrame" name that RTMP publishers put in front of it.
void expect_metadata_of(const Received& got, const std::vector<test::FlvTag>& script) {
  ASSERT_EQ(got.metadata.size(), script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    auto want = rtmp::decode_all(script[i].data);
    auto have = rtmp::decode_all(got.metadata[i]);
    if (!have.empty() && have[0].is_string() && have[0].string == "@setDataFrame") have.erase(have.begin());
    drop_creation_date(want);
    drop_creation_date(have);
    EXPECT_TRUE(have == want) << "metadata #" << i << " differs from the file's:\n  file: " << describe(want)
                              << "\n  sent: " << describe(have);
  }
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_test_flv(dir.path() / "src.flv", 4.0);
    env = {{"HOME", dir.path().string()}, {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}, {"GST_DEBUG_NO_COLOR", "1"}};
  }
  // The file re-muxed by GStreamer (demux, then flvmux) and given to `sink` with its arguments.
  std::vector<std::string> gst_pipeline(const std::string& gst, std::vector<std::string> sink) const {
    std::vector<std::string> argv = {gst, "-q", "filesrc", "location=" + (dir.path() / "src.flv").string(), "!",
                                     "flvdemux", "name=d", "d.video", "!", "queue", "!", "m.video", "d.audio", "!",
                                     "queue", "!", "m.audio", "flvmux", "name=m", "streamable=true", "!"};
    argv.insert(argv.end(), sink.begin(), sink.end());
    return argv;
  }
  // flvmux writes its own stream: the metadata twice and the end-of-sequence tag one frame after
  // the last picture. What it publishes is compared with what it writes to a file.
  fs::path gst_remux(const std::string& gst) {
    auto out = dir.path() / "remux.flv";
    test::Process p(gst_pipeline(gst, {"filesink", "location=" + out.string()}), env, dir.path() / "remux.log");
    EXPECT_EQ(p.wait(60s), 0) << read_file(dir.path() / "remux.log");
    return out;
  }
  std::string url(std::uint16_t port) const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + kKey; }
  void require_gst_element(const std::string& element) {
    auto inspect = test::require_program("gst-inspect-1.0");
    test::Process p({inspect, element}, env, dir.path() / "inspect.log");
    ASSERT_EQ(p.wait(60s), 0) << "GStreamer element '" << element
                              << "' is missing (install gstreamer1.0-plugins-bad / -good)";
  }

  test::TempDir dir;
  std::map<std::string, std::string> env;
};

TEST_F(EncoderTest, FfmpegNativeRtmpDeliversEveryMessage) {
  auto ffmpeg = test::require_program("ffmpeg");
  auto port = test::free_port();
  auto got = publish({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", (dir.path() / "src.flv").string(),
                      "-c", "copy", "-f", "flv", url(port)},
                     dir.path() / "ffmpeg.log", port, env);
  auto src = source_messages(dir.path() / "src.flv");
  EXPECT_EQ(got.keys, std::vector<std::string>{kKey});
  EXPECT_EQ(got.connects, 1);
  EXPECT_EQ(got.disconnects, 1);
  expect_stream_metadata(got);
  expect_same_messages("video", src.video, got.video);
  expect_same_messages("audio", src.audio, got.audio);
}

// Sixteen clients that complete their handshake and then do nothing hold every slot of the
// ingest; an encoder that connects then is still admitted (one of them is closed for it) and
// delivers its whole stream.
TEST_F(EncoderTest, FfmpegPublishesWhileSixteenIdleClientsHoldTheIngest) {
  logging::Capture cap;
  auto ffmpeg = test::require_program("ffmpeg");
  auto port = test::free_port();
  auto got = publish({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", (dir.path() / "src.flv").string(),
                      "-c", "copy", "-f", "flv", url(port)},
                     dir.path() / "ffmpeg.log", port, env, 16);
  auto src = source_messages(dir.path() / "src.flv");
  EXPECT_EQ(got.keys, std::vector<std::string>{kKey});
  EXPECT_EQ(got.connects, 17);
  EXPECT_EQ(got.disconnects, 17);
  EXPECT_EQ(cap.count("Too many ingest connections (16); closing the oldest one that does not publish"), 1u);
  expect_same_messages("video", src.video, got.video);
  expect_same_messages("audio", src.audio, got.audio);
}

TEST_F(EncoderTest, FfmpegWithExtendedTimestamps) {
  // 20000 s puts every timestamp above 0xFFFFFF ms, so every header carries an extended timestamp.
  auto ffmpeg = test::require_program("ffmpeg");
  auto port = test::free_port();
  auto got = publish({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", (dir.path() / "src.flv").string(),
                      "-c", "copy", "-output_ts_offset", "20000", "-f", "flv", url(port)},
                     dir.path() / "ffmpeg.log", port, env);
  auto src = source_messages(dir.path() / "src.flv", 20000000);
  // ffmpeg writes the codec configuration (the first video and audio message) at time 0 whatever
  // the offset; every other message carries the offset.
  src.video.at(0).timestamp = 0;
  src.audio.at(0).timestamp = 0;
  EXPECT_EQ(got.keys, std::vector<std::string>{kKey});
  expect_stream_metadata(got);
  expect_same_messages("video", src.video, got.video);
  expect_same_messages("audio", src.audio, got.audio);
}

// GStreamer's two RTMP sinks, each given the file as flvmux writes it.
class GstreamerSinkTest : public EncoderTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(GstreamerSinkTest, DeliversEveryMessage) {
  const std::string& sink = GetParam();
  auto gst = test::require_program("gst-launch-1.0");
  require_gst_element(sink);
  auto port = test::free_port();
  auto got = publish(gst_pipeline(gst, {sink, "location=" + url(port)}), dir.path() / "gst.log", port, env);
  auto src = source_messages(gst_remux(gst));
  EXPECT_EQ(got.keys, std::vector<std::string>{kKey});
  expect_metadata_of(got, src.script);
  expect_same_messages("video", src.video, got.video);
  expect_same_messages("audio", src.audio, got.audio);
}

INSTANTIATE_TEST_SUITE_P(Sinks, GstreamerSinkTest, ::testing::Values("rtmpsink", "rtmp2sink"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace velmora
