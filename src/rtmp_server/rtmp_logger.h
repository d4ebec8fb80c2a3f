#pragma once
// The logger of the RTMP unit ("rtmp_server"), which the ingest and the relay share.

#include <memory>

#include "common/logging.h"

namespace velmora {

inline std::shared_ptr<spdlog::logger> rtmp_logger() {
  static auto log = logging::get(logging::kRtmpServer);
  return log;
}

}  // namespace velmora
