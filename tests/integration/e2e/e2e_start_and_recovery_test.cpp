// The loss figure end to end: ffmpeg publishes to velmora-server, which relays to nginx's RTMP
// module across a short outage of nginx.
#include "e2e_fixture.h"

namespace velmora::test {
namespace {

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
