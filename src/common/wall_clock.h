#pragma once
// The wall clock as this system reports it: seconds since the epoch, as a double. Start times and
// uptimes use it; ages, deadlines and timeouts use the steady clock instead.

#include <chrono>

namespace velmora {

inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace velmora
