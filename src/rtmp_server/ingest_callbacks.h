#pragma once
// The callbacks through which the ingest reports to its owner. Each is optional (empty = the
// event is only counted or logged) and is awaited inline by the connection: while one runs, that
// connection reads nothing more. A plain function can be passed through plain_callback():
//   cbs.on_stream_key = plain_callback<std::string>([](std::string key) { ... });

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/shared_bytes.h"

namespace velmora {

class IngestConnection;

struct IngestCallbacks {
  // Media and data messages: the body exactly as received and its RTMP timestamp in ms.
  std::function<boost::asio::awaitable<void>(SharedBytes body, std::uint32_t timestamp)> on_video, on_audio,
      on_metadata;
  // After a connection's handshake / when a connection ends (also after a failed handshake).
  std::function<boost::asio::awaitable<void>(IngestConnection&)> on_connect, on_disconnect;
  // A publish command, before its stream key is reported. When set, media and metadata reach the
  // callbacks only from a connection that has published: a player's or a stray client's messages
  // are counted and dropped.
  std::function<boost::asio::awaitable<void>(IngestConnection&)> on_publish;
  // The publishing name of a publish command, when it is not empty.
  std::function<boost::asio::awaitable<void>(std::string stream_key)> on_stream_key;
  // The connection has handled everything that had arrived and is about to wait for more: what
  // its messages produced can go out now. Plain, called inline.
  std::function<void()> on_caught_up;
};

// Wraps a plain (non-coroutine) function as a callback: it is called and its result ignored.
template <typename... Args, typename F>
std::function<boost::asio::awaitable<void>(Args...)> plain_callback(F f) {
  return [f = std::move(f)](Args... args) -> boost::asio::awaitable<void> {
    f(std::forward<Args>(args)...);
    co_return;
  };
}

}  // namespace velmora
