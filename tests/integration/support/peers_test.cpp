// Checks the peer harness itself: the test file, the FLV reader and nginx recording a publish.
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

TEST(PeerHarness, TestFileHasSequenceHeadersAndMediaInOrder) {
  TempDir dir;
  auto flv = dir.path() / "src.flv";
  make_test_flv(flv, 2.0);
  auto tags = read_flv_tags(flv);
  int audio = 0, video = 0, script = 0;
  std::uint32_t last_video_ts = 0;
  for (auto& t : tags) {
    if (t.type == 8) ++audio;
    if (t.type == 9) {
      ++video;
      EXPECT_GE(t.timestamp, last_video_ts);
      last_video_ts = t.timestamp;
    }
    if (t.type == 18) ++script;
  }
  EXPECT_EQ(script, 1);
  EXPECT_EQ(video, 60 + 2);  // 2 s at 30 fps, the AVC sequence header and the end-of-sequence tag
  EXPECT_GT(audio, 80);
  auto first_video = std::find_if(tags.begin(), tags.end(), [](auto& t) { return t.type == 9; });
  ASSERT_NE(first_video, tags.end());
  EXPECT_EQ(first_video->data.at(0), 0x17);  // keyframe, AVC
  EXPECT_EQ(first_video->data.at(1), 0x00);  // sequence header
}

TEST(PeerHarness, NginxRecordsAPublishedStream) {
  TempDir dir;
  auto flv = dir.path() / "src.flv";
  make_test_flv(flv, 2.0);
  NginxRtmp nginx(free_port());
  nginx.start();
  Process ff({"ffmpeg", "-nostdin", "-hide_banner", "-i", flv.string(), "-c", "copy", "-f", "flv",
              "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/app/harness"},
             {}, dir.path() / "ffmpeg.log");
  ASSERT_EQ(ff.wait(std::chrono::seconds(30)), 0);
  nginx.stop();
  auto src = read_flv_tags(flv);
  auto rec = read_flv_tags(nginx.record_file("harness"));
  // nginx rebases timestamps, repeats the AAC sequence header and does not record the script tag:
  // compare the frames themselves, in order.
  auto frames = [](const std::vector<FlvTag>& tags) {
    std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
    for (auto& t : tags)
      if ((t.type == 8 || t.type == 9) && t.data.size() > 1 && t.data[1] != 0) out.emplace_back(t.type, t.data);
    return out;
  };
  auto a = frames(src), b = frames(rec);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace velmora::test
