// Every jump of the released stream (a build's start from a delay above 0, its switch back to the
// oldest queued picture, a target lowered mid-build, a skip to live), and a large decrease between
// them, with a real x264 encoder whose pictures refer to earlier ones: nginx's recording must
// decode without a missing reference.
#include "e2e_fixture.h"

#include <iostream>
#include <sstream>

namespace velmora::test {
namespace {

// x264 with B-frames and a keyframe every 2 s (50 pictures at 25 fps, no extra keyframes at scene
// cuts), + AAC, published in real time for `seconds`.
std::unique_ptr<Process> publish_x264(const fs::path& work, std::uint16_t ingest_port, const std::string& key,
                                      int seconds) {
  return std::make_unique<Process>(
      std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:v", "libx264",
                               "-preset", "veryfast", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt",
                               "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "flv",
                               "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/" + key},
      std::map<std::string, std::string>{}, work / (key + ".ffmpeg.log"));
}


TEST_F(EndToEnd, VideoDecodesAcrossBuildStartSwitchLoweredTargetDecreaseAndSkipToLive) {
  set_delay(2000);  // in force from the first packet
  const auto rec = nginx_->record_file("jumps");
  auto ff = publish_x264(work_->path(), ingest_port_, "jumps", 26);
  ASSERT_TRUE(wait_forwarding(true, 15s)) << slurp(server_log_);
  play_delay_jumps();
  const auto s = status();

  ASSERT_EQ(ff->wait(30s), 0);
  ASSERT_TRUE(wait_until([] { return !status()["is_connected"].get<bool>(); }, 15s));

  const auto video = frames_of(read_flv_tags(rec), 9);
  ASSERT_GT(video.size(), 200u);
  // A picture decoded against references the destination never got: "missing reference",
  // "mmco: unref short failure", "co located POCs unavailable", "number of reference frames ...".
  std::string about_references;
  std::istringstream lines(decoder_errors(rec, work_->path()));
  for (std::string line; std::getline(lines, line);)
    for (const char* complaint : {"reference", "mmco", "POCs unavailable"})
      if (line.find(complaint) != std::string::npos) {
        about_references += line + "\n";
        break;
      }
  EXPECT_EQ(about_references, "");
  // What the jumps discarded, the pictures held back until a keyframe among them, was the
  // streamer's choice: cut, and nothing lost.
  EXPECT_GT(s["packets_cut_total"].get<long>(), 0) << s.dump();
  EXPECT_EQ(s["packets_lost_total"].get<long>(), 0) << s.dump();
  // The connection stayed up throughout: no line may say otherwise.
  EXPECT_EQ(slurp(server_log_).find("the Twitch connection is down"), std::string::npos);
  std::cout << "[ figures  ] " << video.size() << " pictures recorded, " << s["packets_cut_total"]
            << " packets cut by the delay changes\n";
}

}  // namespace
}  // namespace velmora::test
