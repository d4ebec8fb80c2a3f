#pragma once
// Added latency at real time: each message's time from a publisher to a destination, through one
// relay or another or straight, all publishing at once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace velmora::bench {

struct LatencyPath {
  std::uint16_t publish_port;  // where the publisher connects (a relay's ingest, or the destination)
  std::string app;             // the application name published to there
  std::string key;
  std::uint16_t dest_port;     // where this path's destination listens (application "app")
};

struct LatencyResult {
  std::size_t sent = 0;  // audio and video messages sent after the start-up was left aside
  // Each of them that arrived: its index in `tags` and its time from send to arrival in ms.
  std::vector<std::pair<std::size_t, double>> arrived;
};

// Listens as each path's destination (an RTMP ingest of this process, which timestamps each
// message as it completes), then publishes the audio and video tags of `tags` (up to `seconds` of
// them) at their own pace to every path at once, each message in one write. Messages of the first
// `skip_seconds` are sent but not counted: they include the relays' connection set-up.
std::vector<LatencyResult> measure_latency(const std::vector<test::FlvTag>& tags, double seconds,
                                           double skip_seconds, const std::vector<LatencyPath>& paths);

}  // namespace velmora::bench
