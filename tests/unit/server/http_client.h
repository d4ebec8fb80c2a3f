#pragma once
// A blocking HTTP/1.1 client for tests: one request per connection.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace velmora::test {

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // `name` must be in lower case to match; an absent header and an empty one both give "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Connect, write and read failures are thrown as exceptions, not reported through `status`.
inline HttpResult http_request(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                               const std::string& body = {}, std::map<std::string, std::string> headers = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // `set` replaces, so a caller's "Host" overrides the default set just above.
  for (auto& [k, v] : headers) req.set(k, v);
  // A POST with an empty body still announces Content-Length: 0.
  if (!body.empty() || method == bhttp::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply may announce a length, say 6, with no body after it; without the skip the read
  // would wait for those bytes.
  if (method == bhttp::verb::head) parser.skip(true);
  bhttp::read(stream, buf, parser);
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated, the last value wins.
    out.headers[name] = std::string(f.value());
  }
  // Taking the error code keeps a failed shutdown, as when the peer closed first, from throwing
  // away the result.
  beast::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

// Runs the one asynchronous operation that `start` begins on `s` until it completes or `limit`
// passes (beast's time-outs hold for asynchronous operations only); its error, which is
// boost::beast::error::timeout when the time ran out (the stream is then closed).
template <class Start>
boost::beast::error_code run_bounded(boost::asio::io_context& io, boost::beast::tcp_stream& s,
                                     std::chrono::milliseconds limit, Start start) {
  boost::beast::error_code result;
  bool done = false;
  s.expires_after(limit);
  start([&](boost::beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // An earlier call may have left the context stopped for lack of work; `run_one` would then
  // return 0 at once and the untouched `result` would read as success.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return result;
}

// One GET on an open keep-alive connection; the status, or 0 when no answer came within `limit`.
inline int keep_alive_get(boost::asio::io_context& io, boost::beast::tcp_stream& s, const std::string& target,
                          const std::string& host, std::chrono::milliseconds limit) {
  namespace bhttp = boost::beast::http;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, host);
  // Write and read each get the full `limit`, so 5 s can mean up to 10 s in all.
  if (run_bounded(io, s, limit, [&](auto done) { bhttp::async_write(s, req, done); })) return 0;
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  if (run_bounded(io, s, limit, [&](auto done) { bhttp::async_read(s, buf, res, done); })) return 0;
  return static_cast<int>(res.result_int());
}

inline HttpResult http_get(std::uint16_t port, const std::string& target, std::map<std::string, std::string> headers = {}) {
  return http_request(port, boost::beast::http::verb::get, target, {}, std::move(headers));
}

inline HttpResult http_post(std::uint16_t port, const std::string& target, const std::string& body,
                            std::map<std::string, std::string> headers = {}) {
  return http_request(port, boost::beast::http::verb::post, target, body, std::move(headers));
}

}  // namespace velmora::test
