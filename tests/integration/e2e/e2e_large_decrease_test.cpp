// A large instant decrease with a real x264 encoder: a 40 s delay built from live and lowered to
// 5 s makes some 35 s of content due at once. The destination gets the newest of it, what it does
// not get is cut in the buffer and counted as such (not as lost, and without blaming the
// destination), and its recording keeps the encoder's timing.
#include "e2e_timing.h"

namespace velmora::test {
namespace {

// The status member that counts the messages a delay change cut.
constexpr const char* kCutMember = "packets_cut_total";

void set_delay(std::uint16_t web_port, long ms) {
  auto r = http_post(web_port, "/api/set_delay", json{{"delay_ms", ms}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

TEST_F(EndToEnd, ALargeDecreaseCutsWhatTheDestinationCannotTakeAndCountsItAsCutNotLost) {
  const auto rec = nginx_->record_file("large_decrease");
  const auto copy = work_->path() / "large_decrease.encoder.flv";
  auto ff = publish_with_encoder_copy(work_->path(), ingest_port_, "large_decrease", 62, copy);
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  std::this_thread::sleep_for(2s);

  // A build from live to 40 s, run to its switch, then 3 s more at 40 s.
  set_delay(web_port_, 40000);
  ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, 45s, 100ms)) << status().dump();
  std::this_thread::sleep_for(3s);

  const auto log_start = slurp(server_log_).size();
  const auto before = status();
  set_delay(web_port_, 5000);
  EXPECT_TRUE(wait_until([] { return std::abs(status()["current_delay_ms"].get<long>() - 5000) < 500; }, 5s, 50ms))
      << status().dump();
  std::this_thread::sleep_for(6s);
  const auto after = status();

  ASSERT_EQ(ff->wait(30s), 0) << slurp(work_->path() / "large_decrease.ffmpeg.log");
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  const long lost = after["packets_lost_total"].get<long>() - before["packets_lost_total"].get<long>();
  const long cut = after.value(kCutMember, 0L) - before.value(kCutMember, 0L);
  const auto m = match_with_encoder(read_flv_tags(rec), read_flv_tags(copy));
  // What the recording lacks: the messages its content skips where it jumps forward, the decrease
  // being the only such jump (the build's switch goes back, to content the destination then gets
  // a second time).
  const auto lacking = skipped_forward(m.video) + skipped_forward(m.audio);
  std::int64_t cut_span_ms = 0;
  for (std::size_t k = 1; k < m.audio.size(); ++k)
    if (m.audio[k].enc > m.audio[k - 1].enc + 1)
      cut_span_ms = std::max(cut_span_ms, m.audio[k].enc_ts - m.audio[k - 1].enc_ts);
  const auto log = slurp(server_log_);
  std::size_t blaming = 0;
  for (auto at = log.find("Destination is not keeping up", log_start); at != std::string::npos;
       at = log.find("Destination is not keeping up", at + 1))
    ++blaming;
  std::cout << "[ figures  ] across the decrease: " << lost << " counted lost, " << cut << " counted cut ("
            << kCutMember << (after.contains(kCutMember) ? "" : " absent") << "), " << lacking
            << " messages lacking in the recording, the largest audio gap " << cut_span_ms << " ms of content, "
            << blaming << " lines blaming the destination, relay drops "
            << after.value("forward_packets_dropped", 0L) - before.value("forward_packets_dropped", 0L) << "\n";

  EXPECT_EQ(lost, 0) << after.dump();
  EXPECT_EQ(blaming, 0u);
  EXPECT_EQ(cut, static_cast<long>(lacking)) << after.dump();
  // The decrease kept only the newest seconds of the 35 s it made due.
  EXPECT_GT(cut_span_ms, 25000);

  // Recorded: the 40 s of the build live, from the switch on the same again delayed, the cut, the rest.
  expect_encoder_timing(rec, copy, work_->path(), 2, "a build to 40 s and a decrease to 5 s");
}

}  // namespace
}  // namespace velmora::test
