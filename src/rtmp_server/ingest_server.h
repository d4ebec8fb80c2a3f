#pragma once
// The local RTMP ingest, to which the encoder publishes. Its files:
//   ingest_server.h      the listener and the list of live connections (this file)
//   ingest_connection.h  one encoder's connection: handshake, protocol control, commands, media
//   ingest_callbacks.h   what the ingest reports to its owner;  ingest_config.h  where it listens
//   connection_stats.h   the counters of a connection (the relay keeps the same)
// The RTMP wire format is in wire/, the TCP stream in net/; the relay to the destination is in
// relay_forwarder.h.
//
// Usage (on the server loop):
//   IngestServer ingest(io.get_executor(), IngestConfig{}, callbacks);
//   co_await ingest.start();   // listening once it returns; failures (port in use) are thrown
//   ... ingest.stats(), ingest.is_connected() ...
//   co_await ingest.stop();    // closes the listener and every live connection, without waiting for them
// Every accepted connection runs as its own coroutine (IngestConnection::run) and reports through
// the callbacks; on_connect / on_disconnect are called after the server's own bookkeeping. Any
// number of encoders may publish at once. Use from the executor's thread only; the object may be
// destroyed while connections still run (they keep what they need alive).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "rtmp_server/connection_stats.h"
#include "rtmp_server/ingest_callbacks.h"
#include "rtmp_server/ingest_config.h"

namespace velmora {

class IngestServer {
 public:
  IngestServer(boost::asio::any_io_executor ex, IngestConfig config, IngestCallbacks cbs = {});
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

  // True while at least one connection is listed (also one still in its handshake).
  bool is_connected() const;
  // A fresh record: message and byte counts of the connections that ended since the aggregate was
  // last renewed plus those of the live ones; frame counts of the live connections only.
  ConnectionStats stats() const;
  // The port the listener is bound to (the real one when bind_port was 0); 0 before start.
  std::uint16_t bound_port() const;
  const IngestConfig& config() const;
  // Callbacks are read at each accept: a connection gets those set at that moment.
  void set_callbacks(IngestCallbacks cbs);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
