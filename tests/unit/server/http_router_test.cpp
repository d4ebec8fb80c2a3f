// The HTTP application: route table, HEAD, 405, static route, cross-origin policy, failures.
#include "server/http_json.h"
#include "server/http_router.h"
#include "server/http_server.h"

#include "common/scope_exit.h"
#include "http_client.h"
#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace velmora::http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using V = bhttp::verb;

asio::awaitable<Response> reply(Response r) { co_return r; }

Handler text_handler(std::string text, int* calls = nullptr) {
  return [text, calls](const Request&) {
    if (calls) ++*calls;
    return reply(text_reply(bhttp::status::ok, text));
  };
}

Response call(const Router& router, Request req) {
  asio::io_context io;
  Response out;
  asio::co_spawn(io, router.handle(req), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out;
}

Request make(V method, std::string target, std::map<std::string, std::string> headers = {}, std::string body = {}) {
  Request req{method, target, 11};
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "web";
    write_file(root_ / "index.html", "<h1>index</h1>");
    write_file(root_ / "css" / "site.css", "body{}");
    write_file(dir_.path() / "secret.txt", "secret");
    router_.add_route(V::get, "/api/status", text_handler("status"));
    router_.add_route(V::post, "/api/set_delay", text_handler("delay", &post_calls_));
    router_.add_route(V::get, "/twice", text_handler("first"));
    router_.add_route(V::get, "/twice", text_handler("second"));
    router_.add_route(V::get, "/boom", [](const Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("handler failed");
      co_return Response{};
    });
    router_.add_static("/", root_);
    router_.set_cors(CorsPolicy{{"http://127.0.0.1:3000", "http://localhost:3000"}});
  }

  test::TempDir dir_;
  fs::path root_;
  Router router_;
  int post_calls_ = 0;
};

TEST_F(RouterTest, RoutesMatchInRegistrationOrderAndGetAlsoAnswersHead) {
  auto r = call(router_, make(V::get, "/twice"));
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "first");

  auto head = call(router_, make(V::head, "/api/status"));
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[bhttp::field::content_length], "6");
}

TEST_F(RouterTest, MethodWithoutRouteAnswers405AndUnclaimedGetFallsToStaticRoute) {
  struct Case {
    V method;
    const char* target;
    int status;
    const char* allow;  // for 405: each method once
  } cases[] = {
      {V::post, "/api/status", 405, "GET,HEAD"},          // a GET route and the static route claim the path
      {V::post, "/", 405, "GET,HEAD"},                    // the static route claims every path for GET and HEAD
      {V::put, "/api/set_delay", 405, "POST,GET,HEAD"},
      {V::delete_, "/nothing/here", 405, "GET,HEAD"},
      {V::post, "/twice", 405, "GET,HEAD"},               // two GET routes on one path
      {V::get, "/api/set_delay", 404, ""},               // only POST is routed: falls to the static route
      {V::get, "/missing.js", 404, ""},
  };
  for (auto& c : cases) {
    auto r = call(router_, make(c.method, c.target));
    EXPECT_EQ(r.result_int(), c.status) << bhttp::to_string(c.method) << " " << c.target;
    EXPECT_EQ(r[bhttp::field::allow], c.allow) << bhttp::to_string(c.method) << " " << c.target;
  }
  EXPECT_EQ(post_calls_, 0);

  // Without a static route: the routes of the path alone, a GET route with its HEAD.
  Router bare;
  bare.add_route(V::get, "/x", text_handler("x"));
  bare.add_route(V::post, "/x", text_handler("x"));
  bare.add_route(V::get, "/x", text_handler("again"));
  EXPECT_EQ(call(bare, make(V::put, "/x"))[bhttp::field::allow], "GET,HEAD,POST");
}

TEST_F(RouterTest, StaticRouteServesFilesInsideTheRootOnly) {
  auto css = call(router_, make(V::get, "/css/site.css?v=3"));
  EXPECT_EQ(css.result_int(), 200);
  EXPECT_EQ(css.body(), "body{}");
  EXPECT_EQ(css[bhttp::field::content_type], "text/css; charset=utf-8");

  auto index = call(router_, make(V::get, "/index.html"));
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_EQ(index[bhttp::field::content_type], "text/html; charset=utf-8");

  fs::create_symlink(dir_.path() / "secret.txt", root_ / "link_out.txt");
  fs::create_symlink(root_ / "index.html", root_ / "link_in.html");
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/../secret.txt", 404},
      {"/css/../../secret.txt", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/css/%2E%2E/%2e%2e/secret.txt", 404},
      {"/link_out.txt", 404},  // a link that leads out of the root
      {"/link_in.html", 200},
      {"/css", 403},           // a folder: no index pages
      {"/css/", 403},
      {"/bad%zzescape", 404},
      {"/nul%00.html", 404},
  };
  for (auto& c : cases) EXPECT_EQ(call(router_, make(V::get, c.target)).result_int(), c.status) << c.target;
  EXPECT_EQ(call(router_, make(V::get, "/css/../index.html")).body(), "<h1>index</h1>");
}

TEST_F(RouterTest, StaticRouteWithoutRootServesNothing) {
  Router r;
  r.add_static("/", std::nullopt);
  EXPECT_EQ(call(r, make(V::get, "/index.html")).result_int(), 404);
  EXPECT_EQ(call(r, make(V::get, "/")).result_int(), 404);
}

TEST_F(RouterTest, CrossOriginPolicyAdmitsOwnOriginsAndRefusesForeignPosts) {
  // Own origin: handled and granted.
  for (const char* origin : {"http://127.0.0.1:3000", "http://localhost:3000"}) {
    auto r = call(router_, make(V::post, "/api/set_delay", {{"Origin", origin}}));
    EXPECT_EQ(r.result_int(), 200) << origin;
    EXPECT_EQ(r[bhttp::field::access_control_allow_origin], origin);
    EXPECT_EQ(r[bhttp::field::access_control_allow_credentials], "true");
  }
  EXPECT_EQ(post_calls_, 2);

  // Foreign origins (other host, other port, other scheme, opaque): refused before the handler.
  for (const char* origin : {"http://evil.example", "http://127.0.0.1:3001", "https://127.0.0.1:3000", "null"}) {
    auto r = call(router_, make(V::post, "/api/set_delay", {{"Origin", origin}}));
    EXPECT_EQ(r.result_int(), 403) << origin;
    EXPECT_TRUE(r[bhttp::field::access_control_allow_origin].empty());
  }
  EXPECT_EQ(post_calls_, 2);

  // No Origin: served as usual, without a grant.
  auto plain = call(router_, make(V::post, "/api/set_delay"));
  EXPECT_EQ(plain.result_int(), 200);
  EXPECT_TRUE(plain[bhttp::field::access_control_allow_origin].empty());
  EXPECT_EQ(post_calls_, 3);

  // A foreign page may read nothing: a GET is answered but carries no grant.
  auto foreign_get = call(router_, make(V::get, "/api/status", {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(foreign_get.result_int(), 200);
  EXPECT_TRUE(foreign_get[bhttp::field::access_control_allow_origin].empty());
}

TEST_F(RouterTest, PreflightIsAnsweredForOwnOriginsOnly) {
  auto ok = call(router_, make(V::options, "/api/set_delay",
                               {{"Origin", "http://localhost:3000"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type"}}));
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok[bhttp::field::access_control_allow_origin], "http://localhost:3000");
  EXPECT_EQ(ok[bhttp::field::access_control_allow_methods], "POST");
  EXPECT_EQ(ok[bhttp::field::access_control_allow_headers], "content-type");
  EXPECT_EQ(ok[bhttp::field::access_control_allow_credentials], "true");

  auto foreign = call(router_, make(V::options, "/api/set_delay",
                                    {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}));
  EXPECT_EQ(foreign.result_int(), 403);
  EXPECT_EQ(call(router_, make(V::options, "/api/set_delay")).result_int(), 403);
  EXPECT_EQ(post_calls_, 0);
}

TEST_F(RouterTest, FailingHandlerGivesGeneric500AndTheServerGoesOn) {
  auto r = call(router_, make(V::get, "/boom"));
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body().find("handler failed"), std::string::npos);  // no internals leak to the client
  EXPECT_EQ(call(router_, make(V::get, "/api/status")).result_int(), 200);
}

TEST_F(RouterTest, OnlyLoopbackHostsReachAnyRoute) {
  router_.set_allowed_hosts(loopback_hosts(3000));
  struct Case {
    std::optional<std::string> host;
    int status;
  } cases[] = {
      {"127.0.0.1:3000", 200}, {"localhost:3000", 200},   {"LOCALHOST:3000", 200}, {"[::1]:3000", 200},
      {std::nullopt, 403},     {"", 403},                 {"127.0.0.1", 403},      {"localhost", 403},
      {"127.0.0.1:3001", 403}, {"evil.example:3000", 403}, {"127.0.0.1:3000.evil.example", 403},
      {"127.0.0.2:3000", 403}, {"[::1]", 403},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.host) headers["Host"] = *c.host;
    EXPECT_EQ(call(router_, make(V::get, "/api/status", headers)).result_int(), c.status) << c.host.value_or("(none)");
    EXPECT_EQ(call(router_, make(V::get, "/index.html", headers)).result_int(), c.status) << c.host.value_or("(none)");
    // Refused before the handler and before the preflight answer.
    EXPECT_EQ(call(router_, make(V::post, "/api/set_delay", headers)).result_int(), c.status);
    auto pre = headers;
    pre["Origin"] = "http://127.0.0.1:3000";
    pre["Access-Control-Request-Method"] = "POST";
    EXPECT_EQ(call(router_, make(V::options, "/api/set_delay", pre)).result_int(), c.status);
  }
  EXPECT_EQ(post_calls_, 4);

  // Two Host headers name no single host.
  auto twice = make(V::get, "/api/status", {{"Host", "127.0.0.1:3000"}});
  twice.insert(bhttp::field::host, "evil.example");
  EXPECT_EQ(call(router_, twice).result_int(), 403);

  // Port 80 may go unsaid.
  Router r80;
  r80.add_route(V::get, "/s", text_handler("s"));
  r80.set_allowed_hosts(loopback_hosts(80));
  for (const char* h : {"127.0.0.1", "localhost", "[::1]", "127.0.0.1:80"})
    EXPECT_EQ(call(r80, make(V::get, "/s", {{"Host", h}})).result_int(), 200) << h;
}

TEST(BoundedJson, RefusesDeepNestingAndCrowdedObjectsBeforeBuildingAnything) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_bounded(nested(32)).has_value());
  EXPECT_THROW(parse_bounded(nested(33)), JsonLimitError);
  EXPECT_THROW(parse_bounded(nested(100000)), JsonLimitError);  // no recursion, no crash
  EXPECT_THROW(parse_bounded(nested(100000).substr(0, 100000)), JsonLimitError);  // cut short, still too deep
  auto object = [](int members) {
    std::string s = "{";
    for (int i = 0; i < members; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s + "}";
  };
  EXPECT_EQ(parse_bounded(object(256))->size(), 256u);
  EXPECT_THROW(parse_bounded(object(257)), JsonLimitError);
  // Member order is kept, as the replies and the settings file need it.
  auto doc = parse_bounded(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  for (const char* bad : {"", "{", "{delay", "[1,]", "1 2"}) EXPECT_FALSE(parse_bounded(bad).has_value()) << bad;
  EXPECT_THROW(parse_bounded_or_throw("{delay"), nlohmann::json::parse_error);
  EXPECT_EQ(json_depth(nlohmann::ordered_json::parse("3")), 0u);
  EXPECT_EQ(json_depth(nlohmann::ordered_json::parse("[]")), 1u);
  EXPECT_EQ(json_depth(nlohmann::ordered_json::parse(R"({"a": [1, {"b": []}], "c": 2})")), 4u);
}

TEST(BodyText, DecodesDeclaredCharsetAndRefusesBrokenText) {
  auto req = make(V::post, "/", {}, "{\"a\": \"\xC3\xA9\"}");
  EXPECT_EQ(body_text(req), "{\"a\": \"\xC3\xA9\"}");
  auto latin = make(V::post, "/", {{"Content-Type", "application/json; charset=ISO-8859-1"}}, "\"\xE9\"");
  EXPECT_EQ(body_text(latin), "\"\xC3\xA9\"");
  auto broken = make(V::post, "/", {{"Content-Type", "application/json"}}, "\"\xC3\x28\"");
  EXPECT_THROW(body_text(broken), std::runtime_error);
  auto overlong = make(V::post, "/", {}, "\xC0\xAF");
  EXPECT_THROW(body_text(overlong), std::runtime_error);
  auto cut = make(V::post, "/", {}, "\xE2\x82");
  EXPECT_THROW(body_text(cut), std::runtime_error);
  auto unknown = make(V::post, "/", {{"Content-Type", "text/plain; charset=klingon"}}, "x");
  EXPECT_THROW(body_text(unknown), std::runtime_error);
}

TEST(HttpServer, ServesKeepAliveRequestsRefusesHugeBodiesAndReportsAPortInUse) {
  auto router = std::make_shared<Router>();
  router->add_route(V::get, "/a", text_handler("A"));
  router->add_route(V::post, "/p", text_handler("P"));
  asio::io_context io;
  HttpServer server(io.get_executor(), router);
  server.listen("127.0.0.1", 0);
  const auto port = server.bound_port();
  server.start();
  std::thread loop([&] { io.run(); });
  const ScopeExit joiner([&] {
    if (loop.joinable()) {
      io.stop();
      loop.join();
    }
  });

  EXPECT_EQ(test::http_get(port, "/a").body, "A");
  EXPECT_EQ(test::http_post(port, "/p", std::string(1000, 'x')).body, "P");
  {
    // A body above the limit is refused as soon as its length is announced.
    asio::io_context cio;
    asio::ip::tcp::socket s(cio);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(HttpServer::kBodyLimit + 1) +
                       "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    boost::beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.result_int(), 413);
  }

  {
    // Two requests on one connection.
    namespace beast = boost::beast;
    asio::io_context cio;
    beast::tcp_stream s(cio);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    for (int i = 0; i < 2; ++i) {
      Request req{V::get, "/a", 11};
      req.set(bhttp::field::host, "x");
      bhttp::write(s, req);
      beast::flat_buffer b;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(s, b, res);
      EXPECT_EQ(res.body(), "A");
    }
  }

  HttpServer second(io.get_executor(), router);
  EXPECT_THROW(second.listen("127.0.0.1", port), boost::system::system_error);

  asio::post(io, [&] { server.stop(); });
  loop.join();  // the loop runs out of work once the listener and sessions are closed
}

// A server on its own loop thread, stopped and joined on destruction.
struct RunningServer {
  asio::io_context io;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<HttpServer> server;
  std::thread loop;
  std::uint16_t port = 0;

  explicit RunningServer(HttpServer::Limits limits, const std::function<void(Router&)>& more_routes = {}) {
    router->add_route(V::get, "/a", text_handler("A"));
    router->add_route(V::get, "/api/status", text_handler("{}"));
    if (more_routes) more_routes(*router);
    server = std::make_unique<HttpServer>(io.get_executor(), router, limits);
    server->listen("127.0.0.1", 0);
    port = server->bound_port();
    server->start();
    loop = std::thread([this] { io.run(); });
  }
  ~RunningServer() {
    asio::post(io, [this] { server->stop(); });
    io.stop();
    loop.join();
  }
  std::size_t connections() {
    std::promise<std::size_t> n;
    asio::post(io, [&] { n.set_value(server->connection_count()); });
    return n.get_future().get();
  }
};

// Reads until the peer closes; true when it did so before `timeout`.
bool closed_by_peer(asio::ip::tcp::socket& s, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  s.non_blocking(true);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec && ec != asio::error::would_block) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(HttpServer, AClientThatTricklesOrIdlesIsClosedWhenItsRequestTimeRunsOut) {
  HttpServer::Limits limits;
  limits.request_time = std::chrono::milliseconds(400);
  RunningServer srv(limits);
  asio::io_context cio;
  asio::ip::tcp::socket idle(cio), trickle(cio);
  idle.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  trickle.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  // One byte every 100 ms keeps every single read short, but not the request as a whole.
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool trickle_closed = false;
  for (int i = 0; i < 60 && !trickle_closed; ++i) {
    boost::system::error_code ec;
    asio::write(trickle, asio::buffer(i < static_cast<int>(head.size()) ? head.substr(i, 1) : std::string("a")), ec);
    trickle_closed = static_cast<bool>(ec) || closed_by_peer(trickle, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(trickle_closed);
  EXPECT_TRUE(closed_by_peer(idle, std::chrono::seconds(5)));
  EXPECT_TRUE(test::wait_until([&] { return srv.connections() == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(test::http_get(srv.port, "/a").body, "A");  // the server goes on
}

// A route "/held" whose answers wait until release(): its connections are busy answering, not
// waiting for a request.
struct HeldRoute {
  std::atomic<int> held{0};
  // Made and used on the server's loop; owned by the answers waiting on it, so that it never
  // outlives that loop.
  std::weak_ptr<asio::steady_timer> gate;

  std::function<void(Router&)> install() {
    return [this](Router& router) {
      router.add_route(V::get, "/held", [this](const Request&) -> asio::awaitable<Response> {
        auto wait_on = gate.lock();
        if (!wait_on) {
          wait_on = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
          gate = wait_on;
        }
        ++held;
        boost::system::error_code ec;
        co_await wait_on->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return text_reply(bhttp::status::ok, "held");
      });
    };
  }
  void release(asio::io_context& io) {
    asio::post(io, [this] {
      if (auto g = gate.lock()) g->cancel();
    });
  }
};

TEST(HttpServer, ConnectionsBeyondTheCapWaitWhileEveryOneIsAnswering) {
  HttpServer::Limits limits;
  limits.max_connections = 2;
  HeldRoute route;
  RunningServer srv(limits, route.install());
  asio::io_context cio;
  auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port);
  asio::ip::tcp::socket first(cio), second(cio);
  for (auto* s : {&first, &second}) {
    s->connect(endpoint);
    asio::write(*s, asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  ASSERT_TRUE(test::wait_until([&] { return route.held == 2; }, std::chrono::seconds(5)));

  std::atomic<int> status{0};
  std::thread third([&] { status = test::http_get(srv.port, "/a").status; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.load(), 0);  // waiting in the backlog, not served
  EXPECT_EQ(srv.connections(), 2u);
  // Both are answered and wait for their next request: one of them makes room.
  route.release(srv.io);
  third.join();
  EXPECT_EQ(status.load(), 200);
}

// The server's side of a loopback TCP socket on `server_port`, from /proc/net/tcp: the bytes it
// has received and not read yet on the connection from `client_port`, or, with `client_port` 0,
// the connections waiting in its listen backlog. Empty when no such socket is listed.
std::optional<std::size_t> server_queue(std::uint16_t server_port, std::uint16_t client_port = 0) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) != server_port) continue;
    const bool wanted = client_port == 0 ? state == "0A" : port_of(remote) == client_port;
    if (wanted) return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// True when the server has closed `s` (an orderly end or a reset) within `limit`.
bool closed_by_server(asio::io_context& io, boost::beast::tcp_stream& s, std::chrono::milliseconds limit) {
  char byte;
  const auto ec = test::run_bounded(io, s, limit, [&](auto done) { s.async_read_some(asio::buffer(&byte, 1), done); });
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// At the cap a new connection is admitted by closing the connection that has waited longest for a
// request: one whose request is still coming in counts as waiting as much as an idle one, and
// each waits from its accept or its last answer.
TEST(HttpServer, AtTheCapTheConnectionWaitingLongestForARequestMakesRoom) {
  namespace beast = boost::beast;
  using namespace std::chrono_literals;
  HttpServer::Limits limits;
  limits.max_connections = 3;
  limits.request_time = std::chrono::seconds(60);  // only a closed connection can make room in time
  RunningServer srv(limits);
  asio::io_context cio;
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port);
  beast::tcp_stream partial(cio), older(cio), newer(cio), fresh(cio), fresher(cio);
  partial.connect(endpoint);
  asio::write(partial.socket(), asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n")));
  older.connect(endpoint);
  ASSERT_EQ(test::keep_alive_get(cio, older, "/a", "x", 5s), 200);
  newer.connect(endpoint);
  ASSERT_EQ(test::keep_alive_get(cio, newer, "/a", "x", 5s), 200);

  // The unfinished request began before the others' answers: it goes first...
  fresh.connect(endpoint);
  EXPECT_EQ(test::keep_alive_get(cio, fresh, "/a", "x", 5s), 200);
  EXPECT_TRUE(closed_by_server(cio, partial, 5s));
  // ...then the idle one answered first.
  fresher.connect(endpoint);
  EXPECT_EQ(test::keep_alive_get(cio, fresher, "/a", "x", 5s), 200);
  EXPECT_TRUE(closed_by_server(cio, older, 5s));
  EXPECT_EQ(test::keep_alive_get(cio, newer, "/a", "x", 5s), 200);
  EXPECT_EQ(test::keep_alive_get(cio, fresh, "/a", "x", 5s), 200);
}

// Connections that never send a byte hold no slot against a new request.
TEST(HttpServer, SeventySilentConnectionsDoNotHoldANewRequest) {
  namespace beast = boost::beast;
  using namespace std::chrono_literals;
  HttpServer::Limits limits;
  limits.request_time = std::chrono::seconds(60);  // their request time cannot be what frees the slots
  RunningServer srv(limits);
  asio::io_context cio;
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 70; ++i) {
    silent.push_back(std::make_unique<asio::ip::tcp::socket>(cio));
    silent.back()->connect(endpoint);
  }
  ASSERT_TRUE(test::wait_until([&] { return srv.connections() == limits.max_connections; }, 5s));
  beast::tcp_stream page(cio);
  page.connect(endpoint);
  // A generous bound: without room made at once, the answer waits for the silent ones' time.
  EXPECT_EQ(test::keep_alive_get(cio, page, "/api/status", "x", 5s), 200);
  EXPECT_LE(srv.connections(), limits.max_connections);
}

// A client that sends its request a byte at a time over 0.76 s (the same as one taking 8 s, scaled
// down) and sends the first byte of its next request with the last of this one is never idle.
// 64 of them hold every slot all the time; a new request must still be answered.
TEST(HttpServer, SixtyFourSlowSendersDoNotHoldANewRequest) {
  namespace beast = boost::beast;
  using namespace std::chrono_literals;
  HttpServer::Limits limits;
  limits.request_time = std::chrono::seconds(60);
  RunningServer srv(limits);
  asio::io_context cio;
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port);
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  struct SlowSender {
    std::unique_ptr<asio::ip::tcp::socket> socket;
    std::size_t sent = 0;      // bytes of the endless run of requests
    std::string received;
    bool closed = false;
    int answers() const {
      int n = 0;
      for (auto at = received.find("HTTP/1.1 200"); at != std::string::npos; at = received.find("HTTP/1.1 200", at + 1)) ++n;
      return n;
    }
  };
  std::vector<SlowSender> senders(64);
  for (auto& s : senders) {
    s.socket = std::make_unique<asio::ip::tcp::socket>(cio);
    s.socket->connect(endpoint);
    s.socket->non_blocking(true);
  }
  // One step: every sender sends its next byte (two when it ends a request: the next one's first
  // byte goes with it) and takes in what has been answered.
  auto step = [&] {
    for (auto& s : senders) {
      if (s.closed) continue;
      const bool ends_request = s.sent % request.size() == request.size() - 1;
      std::string bytes;
      for (std::size_t i = 0; i < (ends_request ? 2u : 1u); ++i) bytes += request[(s.sent + i) % request.size()];
      boost::system::error_code ec;
      s.sent += asio::write(*s.socket, asio::buffer(bytes), ec);
      char block[4096];
      for (;;) {
        const std::size_t n = s.socket->read_some(asio::buffer(block), ec);
        if (ec) break;
        s.received.append(block, n);
      }
      if (ec && ec != asio::error::would_block) s.closed = true;
    }
    std::this_thread::sleep_for(20ms);
  };
  // Two requests each, the third begun with the second: both answered, nobody closed.
  auto all_answered = [&](int n) {
    return std::all_of(senders.begin(), senders.end(), [&](const SlowSender& s) { return s.closed || s.answers() >= n; });
  };
  while (senders.front().sent < 2 * request.size() + 1 || !all_answered(2)) {
    ASSERT_LT(senders.front().sent, 3 * request.size() - 1) << "the third request would be complete";
    step();
  }
  for (auto& s : senders) {
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(s.answers(), 2);
  }
  EXPECT_EQ(srv.connections(), limits.max_connections);

  std::atomic<int> status{-1};
  std::thread page([&] {
    asio::io_context pio;
    beast::tcp_stream s(pio);
    s.connect(endpoint);
    // A generous bound: without room made, the answer never comes while the senders go on.
    status = test::keep_alive_get(pio, s, "/api/status", "x", 5s);
  });
  while (status == -1) step();
  page.join();
  EXPECT_EQ(status.load(), 200);
  // The one closed for it sees its end at a later step.
  auto closed = [&] { return std::count_if(senders.begin(), senders.end(), [](const SlowSender& s) { return s.closed; }); };
  for (int i = 0; i < 100 && closed() == 0; ++i) step();
  EXPECT_EQ(closed(), 1);
}

// The race an eviction must not lose: a keep-alive client's next request has arrived whole while
// its answer to the previous one was being made, and a new connection waits at the cap. When the
// session starts reading again, the read completes with that request at once; an eviction chosen
// just then must let it be answered, not close the connection with the request read.
TEST(HttpServer, AnEvictionNeverLeavesARequestThatWasReadUnanswered) {
  namespace beast = boost::beast;
  using namespace std::chrono_literals;
  HttpServer::Limits limits;
  limits.max_connections = 1;
  limits.request_time = std::chrono::seconds(60);
  HeldRoute route;
  RunningServer srv(limits, route.install());
  asio::io_context cio;
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port);
  beast::tcp_stream client(cio), waiting(cio);
  client.connect(endpoint);
  asio::write(client.socket(), asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(test::wait_until([&] { return route.held == 1; }, 5s));
  // A second connection, taken from the backlog and held at the cap.
  waiting.connect(endpoint);
  ASSERT_TRUE(test::wait_until([&] { return server_queue(srv.port) == std::size_t{0}; }, 5s));
  // The next request, whole in the server's socket before the first is answered.
  const std::string next = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client.socket(), asio::buffer(next));
  const auto client_port = client.socket().local_endpoint().port();
  ASSERT_TRUE(test::wait_until([&] { return server_queue(srv.port, client_port) == next.size(); }, 5s));
  route.release(srv.io);

  beast::flat_buffer buf;
  for (const char* body : {"held", "A"}) {
    bhttp::response<bhttp::string_body> res;
    ASSERT_FALSE(test::run_bounded(cio, client, 5s, [&](auto done) { bhttp::async_read(client, buf, res, done); }))
        << "no answer for the request whose answer should be " << body;
    EXPECT_EQ(res.body(), body);
  }
  // Then the connection makes room for the waiting one.
  EXPECT_TRUE(closed_by_server(cio, client, 5s));
  EXPECT_EQ(test::keep_alive_get(cio, waiting, "/a", "x", 5s), 200);
}

// A body refused by its announced length is answered at once; the client, still sending it,
// must not be reset before it has read the answer. What it goes on sending is taken in for a
// moment, then the connection is closed.
TEST(HttpServer, ARefusedBodyIsAnsweredAndWhatFollowsTakenInBeforeTheClose) {
  namespace beast = boost::beast;
  using namespace std::chrono_literals;
  RunningServer srv(HttpServer::Limits{});
  asio::io_context cio;
  beast::tcp_stream s(cio);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  const std::string piece(16 * 1024, 'x');
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  asio::write(s.socket(), asio::buffer(head + piece));

  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  ASSERT_FALSE(test::run_bounded(cio, s, 5s, [&](auto done) { bhttp::async_read(s, buf, res, done); }));
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_FALSE(res.keep_alive());
  // The server sends nothing more: an orderly end of its side, not a reset.
  char byte;
  EXPECT_EQ(test::run_bounded(cio, s, 5s, [&](auto done) { s.async_read_some(asio::buffer(&byte, 1), done); }),
            asio::error::eof);

  // A client that was in the middle of its upload when the answer came carries on a little.
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(test::run_bounded(cio, s, 5s, [&](auto done) { asio::async_write(s, asio::buffer(piece), done); }))
        << "piece " << i;
  // The server does not wait for the rest of the body.
  EXPECT_TRUE(test::wait_until([&] { return srv.connections() == 0; }, 5s));
}

}  // namespace
}  // namespace velmora::http
