// The relayed stream keeps the encoder's timing: a real x264 encoder with B-frames + AAC publishes
// through velmora-server to nginx's `record all`, at delay 0 and across every kind of delay change;
// the recording decodes without a complaint, shows its pictures in order, and keeps the encoder's
// spacing and its audio against video.
#include "e2e_timing.h"

namespace velmora::test {
namespace {

void set_delay(std::uint16_t web_port, long ms) {
  auto r = http_post(web_port, "/api/set_delay", json{{"delay_ms", ms}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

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
  set_delay(web_port_, 2000);  // in force from the first packet
  const auto rec = nginx_->record_file("timing_jumps");
  const auto copy = work_->path() / "timing_jumps.encoder.flv";
  auto ff = publish_with_encoder_copy(work_->path(), ingest_port_, "timing_jumps", 24, copy);
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  std::this_thread::sleep_for(2500ms);

  // A build from 2 s jumps forward to live content; lowered to 3 s while it runs, it switches a
  // second later, back to the oldest queued content.
  set_delay(web_port_, 5000);
  std::this_thread::sleep_for(1300ms);
  set_delay(web_port_, 3000);
  ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, 5s, 50ms));
  std::this_thread::sleep_for(2500ms);

  // A build from 3 s to 5 s: forward at its start, back at its switch.
  set_delay(web_port_, 5000);
  ASSERT_TRUE(wait_until([] { return !status()["is_building"].get<bool>(); }, 5s, 50ms));
  std::this_thread::sleep_for(2500ms);

  // An instant decrease makes 4 s due at once.
  set_delay(web_port_, 1000);
  std::this_thread::sleep_for(2500ms);

  // The 1 s still queued is discarded: the content jumps forward to live.
  ASSERT_EQ(http_post(web_port_, "/api/skip_to_live", "").status, 200);
  std::this_thread::sleep_for(2500ms);

  ASSERT_EQ(ff->wait(30s), 0) << slurp(work_->path() / "timing_jumps.ffmpeg.log");
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  // Two builds' starts and switches, the decrease and the skip.
  expect_encoder_timing(rec, copy, work_->path(), 6, "builds, a decrease and a skip to live");
}

}  // namespace
}  // namespace velmora::test
