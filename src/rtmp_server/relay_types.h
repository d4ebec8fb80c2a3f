#pragma once
// What the relay tells its users, in their terms too (the controller's RelayLink passes these on):
// the outcome of a quick send, and the relay's counters.

#include <cstdint>

#include "rtmp_server/connection_stats.h"

namespace velmora {

// The outcome of a media send made without a coroutine (try_send): `sent` and `failed` are final;
// `pending` means the message waits in the outgoing queue and the send listener reports its
// outcome later, on the loop, exactly once.
enum class QuickSend { sent, failed, pending };

// The relay's counters: those of a connection plus the messages dropped at the outgoing bound
// while the relay stayed connected.
struct RelayStats : ConnectionStats {
  std::int64_t packets_dropped = 0;
};

}  // namespace velmora
