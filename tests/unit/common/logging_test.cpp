/*
 * Writes through the real loggers and reads the lines back through Capture, which pins the line
 * format, the level threshold, silent mode and the sharing of loggers by name. Level and silent
 * mode are set by free functions and not per logger, so the test that changes them puts them back
 * before it goes on.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::logging {
namespace {

TEST(Logging, LinesHaveTimestampNameLevelAndMessage) {
  Capture cap;
  get(kServer)->info("hello {}", 1);
  get(kRingBuffer)->warn("careful");
  get(kRtmpServer)->error("broken");
  get(kMain)->critical("fatal");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  EXPECT_NE(lines[0].find(" - server - INFO - hello 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" - ring_buffer - WARNING - careful"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" - rtmp_server - ERROR - broken"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" - __main__ - CRITICAL - fatal"), std::string::npos) << lines[3];
}

TEST(Logging, DebugIsBelowTheDefaultLevelAndSilentModeStopsEverything) {
  Capture cap;
  get(kServer)->debug("hidden");
  EXPECT_FALSE(cap.contains("hidden"));

  set_level(spdlog::level::debug);
  get(kServer)->debug("shown");
  EXPECT_TRUE(cap.contains(" - DEBUG - shown"));
  set_level(spdlog::level::info);

  set_silent(true);
  get(kServer)->critical("not while silent");
  get("a_logger_made_while_silent")->critical("nor here");
  set_silent(false);
  // The word "silent" is in the first message and in the second logger's name, so this one search
  // catches either line.
  EXPECT_FALSE(cap.contains("silent"));
  EXPECT_FALSE(cap.contains("nor here"));
  get(kServer)->info("back");
  EXPECT_TRUE(cap.contains("back"));
}

TEST(Logging, OneLoggerPerName) {
  EXPECT_EQ(get("x_unit").get(), get("x_unit").get());
  EXPECT_NE(get("x_unit").get(), get("y_unit").get());
}

}  // namespace
}  // namespace velmora::logging
