// The stream's first seconds and the loss figure, end to end: ffmpeg publishes to velmora-server,
// which relays to nginx's RTMP module, once through a proxy that makes nginx slow to accept the
// publish and once across a short outage of nginx.
#include "e2e_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback TCP proxy in front of the destination that, once the client has asked to publish,
// passes on each of the destination's replies `delay` after it came: the destination answers the
// publish that much later, as a streaming service some distance away does. Bytes towards the
// destination pass at once.
class SlowPublishProxy {
 public:
  SlowPublishProxy(std::uint16_t target_port, std::chrono::milliseconds delay)
      : target_port_(target_port), delay_(delay), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowPublishProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int publishes_seen() const { return publishes_; }

 private:
  struct Pair {
    tcp::socket client, server;
    bool publish_asked = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = co_await acceptor_.async_accept(asio::use_awaitable);
      tcp::socket server(io_);
      co_await server.async_connect({asio::ip::make_address("127.0.0.1"), target_port_}, asio::use_awaitable);
      auto pair = std::make_shared<Pair>(Pair{std::move(client), std::move(server)});
      asio::co_spawn(io_, towards_destination(pair), asio::detached);
      asio::co_spawn(io_, from_destination(pair), asio::detached);
    }
  }

  asio::awaitable<void> towards_destination(std::shared_ptr<Pair> p) {
    // The publish command's name as AMF0 writes it; kept across reads by a short tail.
    static const std::string kPublish = std::string("\x02\x00\x07publish", 10);
    std::string tail;
    std::array<char, 16384> buf;
    try {
      for (;;) {
        auto n = co_await p->client.async_read_some(asio::buffer(buf), asio::use_awaitable);
        tail.append(buf.data(), n);
        if (!p->publish_asked && tail.find(kPublish) != std::string::npos) {
          p->publish_asked = true;
          ++publishes_;
        }
        if (tail.size() > kPublish.size()) tail.erase(0, tail.size() - kPublish.size());
        co_await asio::async_write(p->server, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    p->server.close(ec);
    p->client.close(ec);
  }

  asio::awaitable<void> from_destination(std::shared_ptr<Pair> p) {
    std::array<char, 16384> buf;
    try {
      for (;;) {
        auto n = co_await p->server.async_read_some(asio::buffer(buf), asio::use_awaitable);
        if (p->publish_asked) {
          asio::steady_timer wait(io_, delay_);
          co_await wait.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(p->client, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    p->server.close(ec);
    p->client.close(ec);
  }

  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> publishes_{0};
  std::thread thread_;
};

// Points velmora-server at another destination for the life of the object, then back.
struct DestinationFor {
  std::uint16_t web_port, usual;
  DestinationFor(std::uint16_t web, std::uint16_t destination, std::uint16_t usual_destination)
      : web_port(web), usual(usual_destination) {
    set(destination);
  }
  ~DestinationFor() { set(usual); }
  void set(std::uint16_t port) const {
    EXPECT_EQ(http_post(web_port, "/api/twitch_server", json{{"server", "127.0.0.1:" + std::to_string(port)}}.dump()).status,
              200);
  }
};

TEST_F(EndToEnd, AtDelayZeroTheStreamsFirstPicturesReachADestinationSlowToAcceptThePublish) {
  SlowPublishProxy proxy(nginx_->port(), 400ms);
  const auto rec = nginx_->record_file("first_seconds");
  {
    DestinationFor slow(web_port_, proxy.port(), nginx_->port());
    auto ff = publish(clip_a_, "first_seconds");
    ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
    ASSERT_EQ(ff->wait(30s), 0);
    ASSERT_TRUE(wait_until([] { return status().size() == kStatusKeys; }, 15s));
  }
  EXPECT_EQ(proxy.publishes_seen(), 1);

  // The recording starts with the stream's first picture, a keyframe at time 0, and every
  // picture and sound after it follows.
  auto src = read_flv_tags(clip_a_);
  auto got = read_flv_tags(rec);
  for (std::uint8_t type : {std::uint8_t(9), std::uint8_t(8)}) {
    auto s = frames_of(src, type), g = frames_of(got, type);
    ASSERT_GE(g.size(), 60u) << "type " << int(type);
    for (std::size_t i = 0; i < 60; ++i) ASSERT_EQ(g[i].data, s[i].data) << "type " << int(type) << " frame " << i;
  }
  auto video = frames_of(got, 9);
  EXPECT_EQ(video[0].data.at(0) >> 4, 1) << "the first picture is a keyframe";
  // A timeline starts with room before its first message (100 ms) for the other medium's first.
  EXPECT_LE(video[0].timestamp, 250u);
  auto audio = frames_of(got, 8);
  const auto src_video = frames_of(src, 9), src_audio = frames_of(src, 8);
  EXPECT_EQ(static_cast<std::int64_t>(video[0].timestamp) - audio[0].timestamp,
            static_cast<std::int64_t>(src_video[0].timestamp) - src_audio[0].timestamp)
      << "audio against video as the encoder made it";
  // Held while the destination made up its mind, the first second keeps its pace in stream time
  // rather than arriving squeezed into a few milliseconds.
  std::cout << "[ figures  ] first video timestamps:";
  for (std::size_t i = 0; i < 30; i += 5) std::cout << " " << video[i].timestamp;
  std::cout << "\n";
  EXPECT_GT(video[29].timestamp - video[0].timestamp, 600u);
  for (std::size_t i = 1; i < video.size(); ++i) ASSERT_GE(video[i].timestamp, video[i - 1].timestamp) << i;
  auto d = decode(rec, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "");
}

TEST_F(EndToEnd, AfterAShortOutageTheLossFigureReturnsUnderFivePercentWhileTheTotalKeepsTheLoss) {
  auto ff = publish_live("short_outage", 60);
  ASSERT_TRUE(wait_forwarding(true, 20s)) << slurp(server_log_);
  std::this_thread::sleep_for(3s);

  // The destination is gone for a few seconds.
  kill_nginx_workers(*nginx_);
  nginx_->stop();
  EXPECT_TRUE(wait_until([] { return status().value("is_reconnecting", false); }, 10s, 50ms)) << status().dump();
  std::this_thread::sleep_for(4s);
  auto down = status();
  EXPECT_GT(down["packet_loss_pct"].get<double>(), 20.0) << down.dump();
  nginx_->start();
  ASSERT_TRUE(wait_forwarding(true, 20s)) << slurp(server_log_);
  const auto flowing = Clock::now();
  const long lost = status()["packets_lost_total"].get<long>();
  EXPECT_GT(lost, 100);

  // Within 15 s of the stream flowing again the figure is back under 5 %, read as often as one likes.
  double figure = 100.0;
  ASSERT_TRUE(wait_until([&] { return (figure = status()["packet_loss_pct"].get<double>()) < 5.0; }, 15s, 100ms))
      << "still " << figure << " % after 15 s: " << status().dump();
  std::cout << "[ figures  ] loss figure under 5 % " << seconds_since(flowing) << " s after forwarding resumed ("
            << lost << " lost in the outage)\n";
  auto after = status();
  EXPECT_GE(after["packets_lost_total"].get<long>(), lost);
  EXPECT_EQ(after["packets_lost_total"], after["packets_dropped"].get<long>() + after["forward_gap_packets"].get<long>());
  ff->terminate();
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));
}

}  // namespace
}  // namespace velmora::test
