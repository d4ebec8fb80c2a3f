// The HTTP application: route table, HEAD, 405, static route, cross-origin policy, failures.
#include "server/http_router.h"
#include "server/http_server.h"

#include "http_client.h"
#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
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
  } cases[] = {
      {V::post, "/api/status", 405},     // a GET route claims the path
      {V::post, "/", 405},               // the static route claims every path for GET and HEAD
      {V::put, "/api/set_delay", 405},
      {V::delete_, "/nothing/here", 405},
      {V::get, "/api/set_delay", 404},   // only POST is routed: falls to the static route
      {V::get, "/missing.js", 404},
  };
  for (auto& c : cases) {
    auto r = call(router_, make(c.method, c.target));
    EXPECT_EQ(r.result_int(), c.status) << bhttp::to_string(c.method) << " " << c.target;
  }
  EXPECT_EQ(post_calls_, 0);
  auto r = call(router_, make(V::post, "/api/status"));
  EXPECT_NE(r[bhttp::field::allow].find("GET"), std::string_view::npos);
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
  struct Joiner {
    asio::io_context& io;
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) {
        io.stop();
        t.join();
      }
    }
  } joiner{io, loop};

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

}  // namespace
}  // namespace velmora::http
