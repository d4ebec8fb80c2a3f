// The relayed stream keeps the encoder's timing: a real x264 encoder with B-frames + AAC publishes
// through velmora-server to nginx's `record all`, at delay 0 and across every kind of delay change;
// the recording decodes without a complaint, shows its pictures in order, and keeps the encoder's
// spacing and its audio against video.
#include "e2e_timing.h"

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
  play_delay_jumps();

  ASSERT_EQ(ff->wait(30s), 0) << slurp(work_->path() / "timing_jumps.ffmpeg.log");
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  // Two builds' starts and switches, the decrease and the skip.
  expect_encoder_timing(rec, copy, work_->path(), 6, "builds, a decrease and a skip to live");
}

}  // namespace
}  // namespace velmora::test
