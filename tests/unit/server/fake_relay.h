#pragma once
// A scripted relay for the controller's tests. Runs on the test's io_context.

#include "server/relay_link.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

class FakeRelay : public RelayLink {
 public:
  struct Sent {
    std::string kind;  // "video", "audio", "metadata"
    SharedBytes data;
    std::int64_t timestamp;
  };

  FakeRelay(std::string url, std::string key) : url(std::move(url)), key(std::move(key)) {}

  boost::asio::awaitable<bool> connect() override {
    ++connects;
    if (connect_delay.count() > 0) co_await wait(connect_delay);
    while (connect_gated) co_await wait(std::chrono::milliseconds(1));
    connected = connect_result;
    co_return connect_result;
  }

  // Like the real relay: unpublish, a short pause during which it still reports connected, close.
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    if (connected) {
      sent.push_back(Sent{"unpublish", {}, 0});
      if (on_unpublish) on_unpublish();
      co_await wait(disconnect_pause);
    }
    connected = false;
  }

  void close_now() override {
    ++closed_now;
    connected = false;
  }

  boost::asio::awaitable<bool> send_video(SharedBytes data, std::int64_t ts) override { return send("video", data, ts); }
  boost::asio::awaitable<bool> send_audio(SharedBytes data, std::int64_t ts) override { return send("audio", data, ts); }
  boost::asio::awaitable<bool> send_metadata(SharedBytes data) override { return send("metadata", data, 0); }

  QuickSend try_send(bool video, const SharedBytes& data, std::int64_t ts) override {
    const char* kind = video ? "video" : "audio";
    if (!connected) return QuickSend::failed;
    if (!next_result(kind)) return QuickSend::failed;
    if (hold_quick_sends) {
      held.push_back(Sent{kind, data, ts});
      return QuickSend::pending;
    }
    if (in_batch) {
      batched.push_back(Sent{kind, data, ts});
      return QuickSend::pending;
    }
    sent.push_back(Sent{kind, data, ts});
    return QuickSend::sent;
  }
  // Like the real relay: quick sends between the two are written, and reported, at end_batch().
  void begin_batch() override { in_batch = true; }
  void end_batch() override {
    in_batch = false;
    report(batched, true);
  }
  void set_send_listener(std::function<void(bool video, bool sent)> l) override { listener = std::move(l); }

  // Reports the held quick sends, in order: written, or failed with the connection.
  void finish_held(bool written) { report(held, written); }
  void report(std::vector<Sent>& waiting, bool written) {
    auto done = std::move(waiting);
    waiting.clear();
    for (auto& w : done) {
      if (written) sent.push_back(w);
      if (listener) listener(w.kind == "video", written);
    }
  }

  bool is_connected() const override { return connected; }
  std::optional<std::string> last_connection_error() const override { return last_error; }
  RelayStats stats() const override {
    RelayStats s;
    s.packets_sent = packets_sent;
    s.bytes_sent = bytes_sent;
    return s;
  }

  // Results of the next video sends (true when the queue is empty). A false result can also drop
  // the connection, as a real relay does when it finds its socket closed.
  std::deque<bool> video_results, audio_results;
  bool failed_send_disconnects = false;
  // Quick sends wait (pending) until finish_held() reports them.
  bool hold_quick_sends = false;
  std::vector<Sent> held;
  bool in_batch = false;
  std::vector<Sent> batched;
  std::function<void(bool video, bool sent)> listener;

  std::string url, key;
  std::vector<Sent> sent;
  std::atomic<bool> connected{false};
  bool connect_result = true;
  std::chrono::milliseconds connect_delay{0};
  // While set, connect() waits (after any connect_delay): the destination accepts the publish
  // only once the test clears it, however slow the machine is meanwhile.
  bool connect_gated = false;
  std::chrono::milliseconds disconnect_pause{30};
  std::chrono::milliseconds send_pause{0};  // how long a stored header or metadata takes to be written
  std::function<void()> on_unpublish;
  std::optional<std::string> last_error;
  std::int64_t packets_sent = 0, bytes_sent = 0;
  int connects = 0, disconnects = 0, closed_now = 0;

 private:
  boost::asio::awaitable<void> wait(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  // The scripted result of the next send of this kind (true when none is scripted).
  bool next_result(const std::string& kind) {
    bool ok = true;
    auto& results = kind == "video" ? video_results : audio_results;
    if (kind != "metadata" && !results.empty()) {
      ok = results.front();
      results.pop_front();
    }
    if (!ok && failed_send_disconnects) connected = false;
    return ok;
  }

  boost::asio::awaitable<bool> send(const char* kind, SharedBytes data, std::int64_t ts) {
    if (!connected) co_return false;
    if (!next_result(kind)) co_return false;
    if (send_pause.count() > 0) co_await wait(send_pause);
    sent.push_back(Sent{kind, std::move(data), ts});
    co_return true;
  }
};

}  // namespace velmora::test
