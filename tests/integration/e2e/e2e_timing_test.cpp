// The relayed stream keeps the encoder's timing: a real x264 encoder with B-frames + AAC publishes
// through velmora-server to nginx's `record all`, at delay 0 and across every kind of delay change;
// the recording decodes without a complaint, shows its pictures in order, and keeps the encoder's
// spacing and its audio against video.
#include "e2e_timing.h"

#include <atomic>
#include <thread>

namespace velmora::test {
namespace {


TEST_F(EndToEnd, AtDelayZeroTheRecordingKeepsTheEncodersTiming) {
  const auto rec = nginx_->record_file("timing_live");
  const auto copy = work_->path() / "timing_live.encoder.flv";
  auto ff = publish_with_encoder_copy(work_->path(), ingest_port_, "timing_live", 18, copy);
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  ASSERT_EQ(ff->wait(40s), 0) << slurp(work_->path() / "timing_live.ffmpeg.log");
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  expect_encoder_timing(rec, copy, work_->path(), 0, "delay 0");
}

TEST_F(EndToEnd, AcrossBuildsADecreaseAndASkipToLiveTheRecordingKeepsTheEncodersTiming) {
  set_delay(2000);  // in force from the first packet
  const auto rec = nginx_->record_file("timing_jumps");
  const auto copy = work_->path() / "timing_jumps.encoder.flv";
  auto ff = publish_with_encoder_copy(work_->path(), ingest_port_, "timing_jumps", 24, copy);
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  // The figures the pages show, read throughout: nothing failed, so nothing may count as loss.
  std::atomic<bool> jumping{true};
  double worst_loss_pct = 0;
  long lost_seen = 0;
  std::thread reader([&] {
    while (jumping) {
      const auto s = status();
      worst_loss_pct = std::max(worst_loss_pct, s["packet_loss_pct"].get<double>());
      lost_seen = std::max(lost_seen, s["packets_lost_total"].get<long>());
      std::this_thread::sleep_for(200ms);
    }
  });
  play_delay_jumps();
  jumping = false;
  reader.join();

  ASSERT_EQ(ff->wait(30s), 0) << slurp(work_->path() / "timing_jumps.ffmpeg.log");
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));
  const auto after = status();

  // Two builds' starts and switches, the decrease and the skip.
  expect_encoder_timing(rec, copy, work_->path(), 6, "builds, a decrease and a skip to live");

  // What the delay changes discarded is counted apart, exactly what the recording lacks.
  const auto m = match_with_encoder(read_flv_tags(rec), read_flv_tags(copy));
  const auto never_recorded = never_recorded_of(m.video) + never_recorded_of(m.audio);
  std::cout << "[ figures  ] never recorded: " << never_recorded_of(m.video) << " pictures, " << never_recorded_of(m.audio) << " audio frames\n";
  std::cout << "[ figures  ] worst loss figure " << worst_loss_pct << " %, lost " << after["packets_lost_total"]
            << ", cut " << after["packets_cut_total"] << ", never recorded " << never_recorded << "\n";
  EXPECT_EQ(worst_loss_pct, 0.0);
  EXPECT_EQ(lost_seen, 0);
  EXPECT_EQ(after["packets_lost_total"].get<long>(), 0) << after.dump();
  EXPECT_EQ(after["packets_cut_total"].get<long>(), static_cast<long>(never_recorded)) << after.dump();
}

}  // namespace
}  // namespace velmora::test
