// The relay against real destinations: nginx with the RTMP module and ffmpeg listening for one
// publisher. A short H.264/AAC FLV is published through the relay tag by tag; the destination's
// recording must hold the same messages.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "rtmp_server/relay_forwarder.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::FlvTag;
using namespace std::chrono_literals;

constexpr const char* kKey = "relaytest_5f3a9c";

// Runs one coroutine on `io` until it ends; rethrows its failure. The relays must not outlive `io`.
void run(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit = 60s) {
  io.restart();
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the relay driver did not finish in time");
}

bool is_sequence_header(const FlvTag& t) {
  return t.data.size() >= 2 && t.data[1] == 0 && ((t.type == 9 && (t.data[0] & 0x0F) == 7) ||
                                                  (t.type == 8 && (t.data[0] >> 4) == 10));
}

std::vector<FlvTag> media_of(const std::vector<FlvTag>& tags) {
  std::vector<FlvTag> out;
  for (auto& t : tags)
    if (t.type == 8 || t.type == 9) out.push_back(t);
  return out;
}

// The recorded media, with the copies of a sequence header that a recorder writes on its own next
// to the one it received collapsed into one.
std::vector<FlvTag> collapse_repeated_headers(const std::vector<FlvTag>& tags) {
  std::vector<FlvTag> out;
  for (auto& t : tags) {
    bool repeat = false;
    if (is_sequence_header(t)) {
      for (auto it = out.rbegin(); it != out.rend() && is_sequence_header(*it); ++it)
        if (it->type == t.type && it->data == t.data) repeat = true;
    }
    if (!repeat) out.push_back(t);
  }
  return out;
}

std::string describe(const FlvTag& t) {
  return "type " + std::to_string(t.type) + " ts " + std::to_string(t.timestamp) + " size " +
         std::to_string(t.data.size());
}

// Message for message: same media, same order, same payloads and timestamps; timestamps never go back.
void expect_same_media(const std::vector<FlvTag>& sent, const std::vector<FlvTag>& recorded) {
  auto want = media_of(sent);
  auto got = collapse_repeated_headers(media_of(recorded));
  EXPECT_GT(want.size(), 50u);
  EXPECT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i].type != want[i].type || got[i].timestamp != want[i].timestamp || got[i].data != want[i].data) {
      ADD_FAILURE() << "message " << i << ": sent " << describe(want[i]) << ", recorded " << describe(got[i]);
      return;
    }
  }
  std::uint32_t last[2] = {0, 0};
  for (auto& t : got) {
    auto& l = last[t.type == 9];
    EXPECT_GE(t.timestamp, l) << describe(t);
    l = t.timestamp;
  }
}

// Publishes metadata, the sequence headers at 0 (as the controller does after every connection),
// then every other tag of [from, to) with its own timestamp. Returns false at the first refused send.
asio::awaitable<bool> publish_tags(RelayForwarder& relay, const std::vector<FlvTag>& tags, std::size_t from,
                                   std::size_t to, bool headers_first) {
  if (headers_first) {
    for (auto& t : tags) {
      if (t.type == 18) {
        bool ok = co_await relay.send_metadata(SharedBytes(t.data));
        EXPECT_TRUE(ok);
        break;
      }
    }
    for (auto& t : tags) {
      if (!is_sequence_header(t)) continue;
      bool ok = false;
      if (t.type == 9) {
        ok = co_await relay.send_video(SharedBytes(t.data), 0);
      } else {
        ok = co_await relay.send_audio(SharedBytes(t.data), 0);
      }
      if (!ok) co_return false;
    }
  }
  for (std::size_t i = from; i < to; ++i) {
    auto& t = tags[i];
    if (t.type == 18 || is_sequence_header(t)) continue;
    bool ok = false;
    if (t.type == 9) {
      ok = co_await relay.send_video(SharedBytes(t.data), t.timestamp);
    } else {
      ok = co_await relay.send_audio(SharedBytes(t.data), t.timestamp);
    }
    if (!ok) co_return false;
  }
  co_return true;
}

// Tags sent by publish_tags(from, to, true): the headers, then the other media of the range.
std::vector<FlvTag> tags_sent(const std::vector<FlvTag>& tags, std::size_t from, std::size_t to) {
  std::vector<FlvTag> out;
  for (auto& t : tags)
    if (is_sequence_header(t)) out.push_back(FlvTag{t.type, 0, t.data});
  for (std::size_t i = from; i < to; ++i)
    if (tags[i].type != 18 && !is_sequence_header(tags[i])) out.push_back(tags[i]);
  return out;
}

// True while something listens on 127.0.0.1:port (read from the kernel's table, without connecting,
// since `ffmpeg -listen 1` serves exactly one connection).
bool listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string slot, local, remote, state;
    ls >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nginx stops at once (SIGTERM) even with a publisher connected; a graceful stop would wait for it.
void stop_nginx_now(test::NginxRtmp& nginx) {
  std::ifstream pid_file(nginx.folder() / "nginx.pid");
  pid_t pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
  nginx.stop();
}

class RelayIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_dir_ = new test::TempDir();
    test::make_test_flv(source_dir_->path() / "source.flv", 4.0);
    source_ = new std::vector<FlvTag>(test::read_flv_tags(source_dir_->path() / "source.flv"));
  }
  static void TearDownTestSuite() {
    delete source_;
    delete source_dir_;
    source_ = nullptr;
    source_dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(source_, nullptr);
    ASSERT_GT(source_->size(), 100u);
    home_ = std::make_unique<test::TempDir>();
    env_ = {{"HOME", home_->path().string()}, {"XDG_CONFIG_HOME", (home_->path() / ".config").string()}};
  }
  void TearDown() override {
    for (auto& line : cap.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << "key in log: " << line;
  }

  const std::vector<FlvTag>& source() const { return *source_; }

  asio::io_context io;  // declared before the relays of a test, so it is destroyed after them
  static inline test::TempDir* source_dir_ = nullptr;
  static inline std::vector<FlvTag>* source_ = nullptr;
  std::unique_ptr<test::TempDir> home_;
  std::map<std::string, std::string> env_;
  logging::Capture cap;
};

TEST_F(RelayIntegration, NginxRecordsEveryMessageThatWasRelayed) {
  auto port = test::free_port();
  test::NginxRtmp nginx(port);
  nginx.start();
  auto relay = std::make_shared<RelayForwarder>("rtmp://127.0.0.1:" + std::to_string(port) + "/app", kKey);
  run(io, [&]() -> asio::awaitable<void> {
    bool ok = co_await relay->connect();
    EXPECT_TRUE(ok) << relay->last_connection_error().value_or("");
    if (!ok) co_return;
    EXPECT_TRUE(co_await publish_tags(*relay, source(), 0, source().size(), true));
    co_await relay->disconnect();
  }());
  EXPECT_TRUE(cap.contains("Disconnected from Twitch (graceful)"));
  nginx.stop();
  ASSERT_TRUE(fs::exists(nginx.record_file(kKey))) << read_text(nginx.folder() / "logs" / "error.log");
  expect_same_media(tags_sent(source(), 0, source().size()), test::read_flv_tags(nginx.record_file(kKey)));
  EXPECT_EQ(relay->stats().packets_sent, static_cast<std::int64_t>(media_of(source()).size()));
}

TEST_F(RelayIntegration, FfmpegListeningForOnePublisherRecordsEveryMessage) {
  test::require_program("ffmpeg");
  auto port = test::free_port();
  auto out = home_->path() / "out.flv";
  auto log = home_->path() / "ffmpeg.log";
  auto url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app";
  test::Process ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-y", "-listen", "1", "-f", "flv", "-i",
                        url + "/" + kKey, "-c", "copy", out.string()},
                       env_, log);
  ASSERT_TRUE(test::wait_until([&] { return listening(port); }, 10s)) << read_text(log);

  auto relay = std::make_shared<RelayForwarder>(url, kKey);
  run(io, [&]() -> asio::awaitable<void> {
    bool ok = co_await relay->connect();
    EXPECT_TRUE(ok) << relay->last_connection_error().value_or("");
    if (!ok) co_return;
    EXPECT_TRUE(co_await publish_tags(*relay, source(), 0, source().size(), true));
    co_await relay->disconnect();
  }());
  EXPECT_NE(ffmpeg.wait(20s), -1) << "ffmpeg did not finish after the relay disconnected: " << read_text(log);
  ASSERT_TRUE(fs::exists(out)) << read_text(log);
  // ffmpeg writes its own metadata; the media must arrive unchanged.
  expect_same_media(tags_sent(source(), 0, source().size()), test::read_flv_tags(out));
}

TEST_F(RelayIntegration, NginxStoppedAndStartedAgainIsReachedByANewRelay) {
  auto port = test::free_port();
  test::NginxRtmp nginx(port);
  nginx.start();
  const auto url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app";
  auto relay = std::make_shared<RelayForwarder>(url, kKey);
  const std::size_t half = source().size() / 2;
  std::vector<FlvTag> first_recording;
  std::shared_ptr<RelayForwarder> next;
  run(io, [&]() -> asio::awaitable<void> {
    bool ok = co_await relay->connect();
    EXPECT_TRUE(ok) << relay->last_connection_error().value_or("");
    if (!ok) co_return;
    EXPECT_TRUE(co_await publish_tags(*relay, source(), 0, half, true));

    stop_nginx_now(nginx);
    first_recording = test::read_flv_tags(nginx.record_file(kKey));
    // Sends go on until the relay notices the loss, as the controller's would.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 100 && relay->is_connected(); ++i) {
      co_await relay->send_audio(SharedBytes(source()[half].data), source()[half].timestamp);
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(relay->is_connected());
    EXPECT_TRUE(relay->last_connection_error().has_value());
    relay->close_now();

    // As the controller does after a loss: a new relay for the same destination.
    nginx.start();
    next = std::make_shared<RelayForwarder>(url, kKey);
    ok = co_await next->connect();
    EXPECT_TRUE(ok) << next->last_connection_error().value_or("");
    if (!ok) co_return;
    EXPECT_TRUE(co_await publish_tags(*next, source(), half, source().size(), true));
    co_await next->disconnect();
  }(), 120s);
  nginx.stop();
  // Before the stop nginx had recorded the first half; after it, the new recording holds the rest.
  EXPECT_GT(media_of(first_recording).size(), half / 2);
  expect_same_media(tags_sent(source(), half, source().size()), test::read_flv_tags(nginx.record_file(kKey)));
}

TEST_F(RelayIntegration, PublishRefusedByNginxForAKeyAlreadyPublishingFails) {
  auto port = test::free_port();
  test::NginxRtmp nginx(port);
  nginx.start();
  auto url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app";
  auto first = std::make_shared<RelayForwarder>(url, kKey);
  auto second = std::make_shared<RelayForwarder>(url, kKey);
  // Every reply wait stretched 1000-fold (the 5 s publish wait would last over an hour): both
  // connects end within the run's limit only because nginx's answers, the confirmation and the
  // refusal, end the waits.
  first->set_timeout_scale(1000.0);
  second->set_timeout_scale(1000.0);
  run(io, [&]() -> asio::awaitable<void> {
    bool ok = co_await first->connect();
    EXPECT_TRUE(ok) << first->last_connection_error().value_or("");
    EXPECT_TRUE(co_await publish_tags(*first, source(), 0, 20, true));
    bool second_ok = co_await second->connect();
    EXPECT_FALSE(second_ok);
    EXPECT_EQ(second->last_connection_error(), "Publish failed");
    EXPECT_FALSE(second->is_connected());
    // The first publication is untouched.
    EXPECT_TRUE(co_await publish_tags(*first, source(), 20, 40, false));
    co_await first->disconnect();
  }(), 30s);
  nginx.stop();
  EXPECT_TRUE(cap.contains("Publish failed: server returned NetStream.Publish.BadName"));
  EXPECT_EQ(cap.count("Timeout reading messages"), 0u);
}

}  // namespace
}  // namespace velmora
