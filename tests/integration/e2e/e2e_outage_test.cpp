// A long destination outage while the encoder keeps publishing: velmora-server keeps trying for as
// long as it takes, the stream resumes when nginx is back, and the status figures match what
// nginx recorded.
#include "e2e_fixture.h"

#include <iostream>

namespace velmora::test {
namespace {

TEST_F(EndToEnd, DestinationDownFor90SecondsIsRetriedUntilItReturnsAndTheCountsMatchTheRecording) {
  StatusPoller pages(web_port_, 3);
  const auto rec = nginx_->record_file("outage");
  const auto before = work_->path() / "outage.before.flv";
  // Long enough for the outage, the back-off's 30 s step after it, and some stream after that.
  auto ff = publish_live("outage", 150);
  ASSERT_TRUE(wait_forwarding(true, 20s)) << slurp(server_log_);
  std::this_thread::sleep_for(3s);

  kill_nginx_workers(*nginx_);
  nginx_->stop();
  const auto t_down = Clock::now();
  fs::copy_file(rec, before, fs::copy_options::overwrite_existing);

  EXPECT_TRUE(wait_until([] { return status().value("is_reconnecting", false); }, 10s, 50ms)) << status().dump();
  std::this_thread::sleep_until(t_down + 75s);
  auto down = status();
  EXPECT_EQ(down["is_connected"], true);
  EXPECT_EQ(down["is_forwarding"], false);
  EXPECT_EQ(down["is_reconnecting"], true);
  EXPECT_GE(down["reconnect_attempts"].get<int>(), 5);
  EXPECT_TRUE(down["last_connection_error"].is_string()) << down.dump();
  EXPECT_GT(down["packets_lost_total"].get<long>(), 2000);
  EXPECT_GT(down["packet_loss_pct"].get<double>(), 0.0);
  std::this_thread::sleep_until(t_down + 90s);

  nginx_->start();
  ASSERT_TRUE(wait_forwarding(true, 45s)) << slurp(server_log_);
  std::cout << "[ figures  ] forwarding again " << seconds_since(t_down) << " s after the destination went down\n";
  auto back = status();
  EXPECT_EQ(back["is_reconnecting"], false);
  EXPECT_EQ(back["reconnect_attempts"], 0);

  ASSERT_EQ(ff->wait(90s), 0);
  ASSERT_TRUE(wait_until([] { return status().size() == kStatusKeys; }, 15s));
  pages.stop();

  // The recording made after the destination came back decodes.
  auto after_tags = read_flv_tags(rec);
  EXPECT_GT(frames_of(after_tags, 9).size(), 150u);
  auto d = decode(rec, work_->path());
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.errors, "") << "the recording after the outage must decode cleanly";

  // Every released packet either reached nginx or was counted as lost. The only slack: packets
  // already written to the socket when nginx was killed.
  auto s = status();
  const long sent = s["packets_sent"].get<long>(), lost = s["packets_lost_total"].get<long>();
  const long recorded =
      static_cast<long>(queued_messages(read_flv_tags(before)) + queued_messages(after_tags));
  const long missing = sent - recorded;
  std::cout << "[ figures  ] released " << sent << ", recorded " << recorded << ", counted lost " << lost
            << ", loss " << s["packet_loss_pct"] << " %\n";
  EXPECT_GE(missing, lost);
  EXPECT_LE(missing - lost, 100) << s.dump();
  const auto log = slurp(server_log_);
  EXPECT_NE(log.find("Failed to reconnect to Twitch after all attempts"), std::string::npos);
  EXPECT_NE(log.find("Successfully reconnected to Twitch"), std::string::npos);
  // One warning for the outage's failed sends, not one per frame.
  std::size_t warnings = 0;
  for (auto at = log.find("not forwarded: the Twitch connection is down"); at != std::string::npos;
       at = log.find("not forwarded: the Twitch connection is down", at + 1))
    ++warnings;
  EXPECT_LE(warnings, 3u);
}

}  // namespace
}  // namespace velmora::test
