/*
 * Publishes the same FLV messages at their own pace over several RTMP paths at once and times each
 * from just before its send to its arrival at a server run here for that path. One coroutine
 * starts the servers, connects the publishers and sends; the servers' callbacks look up each
 * arriving body's hash in a per-path map to find its send time. The coroutine and the servers
 * share one io_context run by the calling thread alone, and nothing here takes a lock.
 */
#include "latency.h"

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rtmp_server/ingest_server.h"
#include "ingest_script_client.h"

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
using velmora::testing::ScriptClient;
using rtmp::Amf0Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t body_hash(const std::uint8_t* p, std::size_t n) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n));
}

// AMF0 keeps strings as plain bytes, so a search of the undecoded body finds a command name or
// status code.
bool text_in(const rtmp::RtmpMessage& m, std::string_view text) {
  std::string_view body(reinterpret_cast<const char*>(m.body.data()), m.body.size());
  return body.find(text) != std::string_view::npos;
}

// Reads messages until a command that contains `text`; throws when none comes in time.
asio::awaitable<void> await_reply(ScriptClient& c, std::string_view text, const std::string& what) {
  // Checked only between reads, so a read begun just before the deadline may end after it.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto m = co_await c.next(2000ms);
    if (m && m->type == rtmp::kMsgCommandAmf0 && text_in(*m, text)) co_return;
  }
  throw std::runtime_error(what + ": no " + std::string(text));
}

// Built outside the coroutine below: GCC 12 rejects this initializer inside one.
Amf0Value connect_object(const std::string& app, const std::string& url) {
  return Amf0Value::make_object({{"app", Amf0Value::make_string(app)},
                                 {"type", Amf0Value::make_string("nonprivate")},
                                 {"flashVer", Amf0Value::make_string("FMLE/3.0 (compatible; bench)")},
                                 {"tcUrl", Amf0Value::make_string(url)}});
}

// Both replies are recognised by "_result" alone, so connect's must be consumed before
// createStream is sent.
asio::awaitable<std::unique_ptr<ScriptClient>> open(std::uint16_t port, const std::string& app, const std::string& what) {
  auto c = co_await ScriptClient::connect(port);
  co_await c->handshake();
  co_await c->set_chunk_size(4096);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app;
  co_await c->command("connect", 1, connect_object(app, url));
  co_await await_reply(*c, "_result", what + " connect");
  co_await c->command("createStream", 2, Amf0Value::make_null());
  co_await await_reply(*c, "_result", what + " createStream");
  co_return c;
}

}  // namespace

std::vector<LatencyResult> measure_latency(const std::vector<test::FlvTag>& tags, double seconds,
                                           double skip_seconds, const std::vector<LatencyPath>& paths) {
  asio::io_context io(1);
  const std::size_t n = paths.size();
  std::vector<LatencyResult> out(n);
  // Per path: the index and send time of each counted message, by its body.
  std::vector<std::unordered_map<std::size_t, std::pair<std::size_t, Clock::time_point>>> sent_at(n);
  std::exception_ptr failure;

  // Declared after the maps and results its callbacks refer to, so the servers are destroyed
  // first.
  std::vector<std::unique_ptr<IngestServer>> dests;
  for (std::size_t i = 0; i < n; ++i) {
    IngestConfig cfg;
    cfg.bind_port = paths[i].dest_port;
    cfg.stream_app = "app";
    IngestCallbacks cbs;
    auto arrived = [&, i](SharedBytes body, std::uint32_t) {
      // Taken before hashing, which would otherwise count as latency.
      const auto now = Clock::now();
      auto it = sent_at[i].find(body_hash(body.data(), body.size()));
      // Skipped and repeated messages have no entry and end here.
      if (it == sent_at[i].end()) return;
      // The index is the position in tags, the same on each path, so a caller can subtract one
      // path's time from another's for the same message.
      out[i].arrived.emplace_back(it->second.first,
                                  std::chrono::duration<double, std::milli>(now - it->second.second).count());
      sent_at[i].erase(it);
    };
    cbs.on_video = plain_callback<SharedBytes, std::uint32_t>(arrived);
    cbs.on_audio = plain_callback<SharedBytes, std::uint32_t>(arrived);
    dests.push_back(std::make_unique<IngestServer>(io.get_executor(), cfg, cbs));
  }

  auto publish = [&]() -> asio::awaitable<void> {
    // Servers must listen first: a path may publish straight to one.
    for (auto& d : dests) co_await d->start();
    std::vector<std::unique_ptr<ScriptClient>> pubs;
    for (const auto& p : paths) {
      auto c = co_await open(p.publish_port, p.app, "publisher " + p.key);
      co_await c->publish(p.key);
      co_await await_reply(*c, "NetStream.Publish.Start", "publisher " + p.key);
      pubs.push_back(std::move(c));
    }
    const auto start = Clock::now();
    const auto limit = static_cast<std::uint32_t>(seconds * 1000);
    const std::uint32_t first = tags.empty() ? 0 : tags.front().timestamp;
    std::unordered_set<std::size_t> seen;
    for (std::size_t index = 0; index < tags.size(); ++index) {
      const auto& tag = tags[index];
      if (tag.type != rtmp::kMsgAudio && tag.type != rtmp::kMsgVideo) continue;
      const std::uint32_t ts = tag.timestamp - first;
      if (ts > limit) break;
      // Waits for an absolute time, so a slow send does not push back the whole schedule; overdue
      // messages go at once.
      asio::steady_timer t(io, start + std::chrono::milliseconds(ts));
      co_await t.async_wait(asio::use_awaitable);
      // Copies of one body (a repeated audio frame) cannot be told apart on arrival: none of
      // them is counted, and an earlier copy still on its way is no longer waited for.
      const auto h = body_hash(tag.data.data(), tag.data.size());
      // Uncounted early messages are recorded too, so a later copy of one is a repeat.
      const bool repeat = !seen.insert(h).second;
      if (repeat)
        for (std::size_t i = 0; i < n; ++i)
          if (sent_at[i].erase(h)) --out[i].sent;
      // With a skip of 3 s, a message at 2999 ms is sent but not counted; one at 3000 ms is.
      const bool counted = ts >= skip_seconds * 1000 && !repeat;
      for (std::size_t i = 0; i < n; ++i) {
        if (counted) {
          // Stored before the send, which may suspend and let the arrival callback run; the clock
          // is read per path, so waiting on an earlier path is not charged to this one.
          sent_at[i][h] = {index, Clock::now()};
          ++out[i].sent;
        }
        co_await pubs[i]->send(tag.type == rtmp::kMsgAudio ? 6 : 7, tag.type, 1, ts, tag.data);
      }
    }
    // What is still on its way arrives meanwhile.
    co_await asio::steady_timer(io, 2s).async_wait(asio::use_awaitable);
    pubs.clear();
    for (auto& d : dests) co_await d->stop();
  };
  asio::co_spawn(io, publish(), [&](std::exception_ptr e) {
    if (e) failure = e;
    // Ends run() even when a failure skipped stopping the servers.
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace velmora::bench
