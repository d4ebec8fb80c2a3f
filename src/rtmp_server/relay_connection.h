#pragma once
// One TCP connection of the relay to the destination, with the state that belongs to it alone.
// Private to the relay's own files (relay_*.cpp).

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>

#include "rtmp_server/net/async_stream.h"
#include "rtmp_server/net/task.h"
#include "rtmp_server/relay_forwarder.h"
#include "rtmp_server/wire/chunk_reader.h"

namespace velmora {

struct RelayForwarder::Connection {
  explicit Connection(net::tcp::socket socket) : stream(std::move(socket)) {}

  // Queues the bytes and returns the mark that says they are written; a connection that is
  // closing takes nothing (the caller's send fails).
  template <class B>
  std::uint64_t write(B bytes) {
    if (!stream.write(std::move(bytes)))
      throw boost::system::system_error(boost::asio::error::not_connected, "connection closing");
    return stream.bytes_accepted();
  }

  net::AsyncStream stream;
  // Media sends queued behind other bytes, oldest first, and whether a task is seeing them out.
  std::deque<MediaWrite> pending;
  bool finishing = false;
  // Replies are read with a fresh chunk state per connection: each connection starts at 128-byte
  // chunks. The destination has no reason to send large messages: anything above the limit fails.
  rtmp::ChunkReader reader{rtmp::ChunkReader::Options{.chunk_size = rtmp::kDefaultChunkSize,
                                                      .full_header_restarts_message = true,
                                                      .max_message_bytes = RelayForwarder::MAX_REPLY_BYTES}};
  net::Task watcher;
};

}  // namespace velmora
