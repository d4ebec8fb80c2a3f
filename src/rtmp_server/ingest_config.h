#pragma once
// Configuration of the local RTMP ingest. bind_port 0 picks a free port (IngestServer::bound_port()
// tells which).

#include <chrono>
#include <cstddef>
#include <string>

namespace velmora {

struct IngestConfig {
  std::string bind_host = "127.0.0.1";
  int bind_port = 1935;
  std::string stream_app = "live";
  // Connections held at once (also those still in their handshake). At the cap a new one closes
  // the oldest that has not published; when all publish, it is closed at once.
  std::size_t max_connections = 16;
  // Time a client has to complete its handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  // Time a client has after its handshake to publish or start playing; then it is closed.
  std::chrono::milliseconds publish_timeout{10000};
  // Shortest time between two "[Stats]" progress lines of one connection.
  std::chrono::milliseconds stats_log_interval{5000};
};

}  // namespace velmora
