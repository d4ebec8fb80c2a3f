#pragma once
// A small HTTP application: a route table matched in registration order, GET routes that also
// answer HEAD, 405 for a method without a route on a path, a static-file route, a cross-origin
// policy with preflight answers, JSON and file replies, and a generic 500 for a failing handler.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::http {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// A JSON reply ("application/json; charset=utf-8"), members in the object's own order.
Response json_reply(const nlohmann::ordered_json& body, bhttp::status status = bhttp::status::ok);
Response text_reply(bhttp::status status, std::string body, const std::string& content_type = "text/plain; charset=utf-8");

// A file reply: the file's bytes with a content type from its name; 404 (empty body) when it does
// not exist, 403 when it is not a regular file or cannot be read.
Response file_reply(const std::filesystem::path& file);

// The content type for a file name (".html" gives "text/html"); "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

// The request body as UTF-8 text, decoded from the charset the request declares (UTF-8 when it
// declares none). Throws std::runtime_error for an unknown charset or bytes that do not decode.
std::string body_text(const Request& req);

// The path of the request target, without the query, percent-decoded. nullopt when it cannot be decoded.
std::optional<std::string> request_path(const Request& req);

// Maps a request path under a static root to a file inside that root. nullopt when the path leads
// outside the root (through ".." or a link) or is malformed.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root, const std::string& rel_path);

// The Host values under which this machine's own pages reach a server on `port`:
// "127.0.0.1:<port>", "localhost:<port>", "[::1]:<port>", and the bare names when the port is 80.
std::vector<std::string> loopback_hosts(std::uint16_t port);

struct CorsPolicy {
  std::vector<std::string> allowed_origins;  // exact "scheme://host:port" texts
};

class Router {
 public:
  struct Route {
    bhttp::verb method;
    std::string path;
    Handler handler;
  };

  // GET routes also answer HEAD.
  void add_route(bhttp::verb method, std::string path, Handler handler);
  // GET and HEAD of every path under `prefix` that no route claims; `root` absent serves nothing.
  void add_static(std::string prefix, std::optional<std::filesystem::path> root);
  // The policy covers every route registered so far and the static route.
  void set_cors(CorsPolicy policy);
  // Once set, a request whose Host header is none of `hosts` (compared without regard to letter
  // case) is refused with 403 before any route or preflight answer runs.
  void set_allowed_hosts(std::vector<std::string> hosts);

  boost::asio::awaitable<Response> handle(const Request& req) const;

  const std::vector<Route>& routes() const { return routes_; }
  bool origin_admitted(const std::string& origin) const;
  bool host_admitted(const Request& req) const;

 private:
  Response preflight(const Request& req) const;
  Response serve_static(const Request& req, const std::string& path) const;
  void add_cors_headers(const Request& req, Response& res) const;

  std::vector<Route> routes_;
  std::optional<std::string> static_prefix_;
  std::optional<std::filesystem::path> static_root_;
  std::optional<CorsPolicy> cors_;
  std::optional<std::vector<std::string>> allowed_hosts_;  // lower case
};

}  // namespace velmora::http
