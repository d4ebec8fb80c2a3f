/*
 * Adapts RelayForwarder to the RelayLink interface. The factory captures an executor and builds a
 * new link for each URL and key, and the link passes its calls on to the forwarder it holds. What
 * the wrapper adds concerns lifetime: when a link is destroyed, its reference to the forwarder is
 * handed to the executor and released there.
 */
#include "rtmp_server/relay_forwarder.h"
#include "server/relay_link.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace velmora {
namespace {

class RelayForwarderLink final : public RelayLink {
 public:
  RelayForwarderLink(asio::any_io_executor ex, const std::string& url, const std::string& key)
      : ex_(std::move(ex)), relay_(std::make_shared<RelayForwarder>(url, key)) {}

  // The delay buffer's threads may drop the last reference; the forwarder itself must end on the
  // loop that owns its socket.
  ~RelayForwarderLink() override {
    // The move leaves relay_ empty, so destroying the members after this body releases nothing on
    // the calling thread. The lambda is mutable because reset() changes its captured pointer.
    asio::post(ex_, [r = std::move(relay_)]() mutable { r.reset(); });
  }

  // The awaitable methods are not coroutines themselves: they hand back the forwarder's awaitable,
  // and nothing here keeps the link alive while it is awaited.
  asio::awaitable<bool> connect() override { return relay_->connect(); }
  asio::awaitable<void> disconnect() override { return relay_->disconnect(); }
  void close_now() override { relay_->close_now(); }
  asio::awaitable<bool> send_video(SharedBytes data, std::int64_t ts) override {
    return relay_->send_video(std::move(data), ts);
  }
  asio::awaitable<bool> send_audio(SharedBytes data, std::int64_t ts) override {
    return relay_->send_audio(std::move(data), ts);
  }
  asio::awaitable<bool> send_metadata(SharedBytes data) override { return relay_->send_metadata(std::move(data)); }
  QuickSend try_send(bool video, const SharedBytes& data, std::int64_t ts) override {
    return relay_->try_send(video, data, ts);
  }
  void set_send_listener(std::function<void(bool video, bool sent)> listener) override {
    relay_->set_send_listener(std::move(listener));
  }
  void begin_batch() override { relay_->begin_batch(); }
  void end_batch() override { relay_->end_batch(); }
  bool is_connected() const override { return relay_->is_connected(); }
  std::optional<std::string> last_connection_error() const override { return relay_->last_connection_error(); }
  RelayStats stats() const override { return relay_->stats(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<RelayForwarder> relay_;
};

}  // namespace

RelayFactory relay_forwarder_factory(asio::any_io_executor ex) {
  // The executor is captured by value, so the factory can be kept after this call returns.
  return [ex](const std::string& url, const std::string& key) -> std::shared_ptr<RelayLink> {
    return std::make_shared<RelayForwarderLink>(ex, url, key);
  };
}

}  // namespace velmora
