// A large instant decrease with a real x264 encoder: a 40 s delay built from 10 s and lowered to
// 5 s makes some 35 s of content due at once. The destination gets the newest of it; what it never
// gets is cut in the buffer and counted as such (not as lost, and without blaming the
// destination), and its recording keeps the encoder's timing.
#include "e2e_timing.h"

namespace velmora::test {
namespace {

// The status member that counts the messages a delay change cut.
constexpr const char* kCutMember = "packets_cut_total";


TEST_F(EndToEnd, ALargeDecreaseCutsWhatTheDestinationCannotTakeAndCountsItAsCutNotLost) {
  const auto at_start = status();
  // A 10 s delay from the first packet, then a build to 40 s: the 10 s queued when the build starts
  // reach the destination only after its switch, the 30 s of the build go out live and again
  // after the switch.
  set_delay(10000);
  const auto rec = nginx_->record_file("large_decrease");
  const auto copy = work_->path() / "large_decrease.encoder.flv";
  auto ff = publish_with_encoder_copy(work_->path(), ingest_port_, "large_decrease", 60, copy);
  ASSERT_TRUE(wait_forwarding(true, 20s)) << slurp(server_log_);
  std::this_thread::sleep_for(2s);
  set_delay(40000);
  ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, 35s, 100ms)) << status().dump();
  std::this_thread::sleep_for(3s);

  // Lowered to 5 s, some 35 s are due at once: the 7 s still queued from before the build, never
  // sent, and 28 s of the build, sent live.
  const auto log_start = slurp(server_log_).size();
  const auto before = status();
  set_delay(5000);
  EXPECT_TRUE(wait_until([] { return std::abs(status()["current_delay_ms"].get<long>() - 5000) < 500; }, 5s, 50ms))
      << status().dump();
  std::this_thread::sleep_for(6s);
  const auto after = status();

  ASSERT_EQ(ff->wait(30s), 0) << slurp(work_->path() / "large_decrease.ffmpeg.log");
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  auto change = [](const json& from, const json& to, const char* member) {
    return to.value(member, 0L) - from.value(member, 0L);
  };
  const auto m = match_with_encoder(read_flv_tags(rec), read_flv_tags(copy));
  // What the destination never got: the encoder's messages, between the first and the last it
  // recorded, that the recording does not hold at all (a message recorded twice, live during the
  // build and again after its switch, counts once; one recorded live only is not missing).
  const auto never_recorded = never_recorded_of(m.video) + never_recorded_of(m.audio);
  std::int64_t cut_span_ms = 0;
  for (std::size_t k = 1; k < m.audio.size(); ++k)
    if (m.audio[k].enc > m.audio[k - 1].enc + 1)
      cut_span_ms = std::max(cut_span_ms, m.audio[k].enc_ts - m.audio[k - 1].enc_ts);
  const auto log = slurp(server_log_);
  std::size_t blaming = 0;
  for (auto at = log.find("Destination is not keeping up", log_start); at != std::string::npos;
       at = log.find("Destination is not keeping up", at + 1))
    ++blaming;
  const long cut = change(at_start, after, kCutMember), lost = change(at_start, after, "packets_lost_total");
  std::cout << "[ figures  ] " << change(before, after, "packets_lost_total") << " counted lost and "
            << change(before, after, kCutMember) << " counted cut across the decrease; in the stream " << lost
            << " lost and " << cut << " cut, " << never_recorded
            << " messages never recorded; the largest jump forward in the audio " << cut_span_ms
            << " ms of content; " << blaming << " lines blaming the destination; relay drops "
            << change(before, after, "forward_packets_dropped") << "\n";

  EXPECT_EQ(change(before, after, "packets_lost_total"), 0) << after.dump();
  EXPECT_EQ(blaming, 0u);
  // Every message the destination never got is counted once, as cut or as lost.
  EXPECT_EQ(cut + lost, static_cast<long>(never_recorded)) << after.dump();
  // The decrease kept only the newest seconds of the 35 s it made due.
  EXPECT_GT(cut_span_ms, 25000);

  // Recorded: the start 10 s behind, the build live, from its switch the 10 s queued before it and
  // the build again, the cut, the rest 5 s behind.
  expect_encoder_timing(rec, copy, work_->path(), 3, "a build from 10 s to 40 s and a decrease to 5 s");
}

}  // namespace
}  // namespace velmora::test
