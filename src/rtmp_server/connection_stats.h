#pragma once
// Counters and status of one RTMP connection (an ingest connection, the ingest's aggregate, or a
// relay's connection to the destination). A plain record: holders read and write the fields.
//
// Usage: ConnectionStats s;  ++s.packets_received; s.bytes_received += body.size();
// Counters are 64-bit and only grow; a fresh count starts with a fresh record.
// `start_time` is wall-clock seconds since the epoch (0 = never connected); `client_ip` is
// "host:port" of the peer when known.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct ConnectionStats {
  std::int64_t packets_received = 0;
  std::int64_t packets_sent = 0;
  std::int64_t bytes_received = 0;
  std::int64_t bytes_sent = 0;
  std::int64_t video_frames = 0;
  std::int64_t audio_frames = 0;
  double start_time = 0;
  bool is_connected = false;
  std::optional<std::string> client_ip;
};

}  // namespace velmora
