// Hostile requests against the real velmora-server: each is answered with the right status, the
// API keeps answering after every one, and a refused request leaves the settings file as it was.
// Also: a server out of descriptors waits instead of spinning and answers again once they are free.
#include "http_client.h"
#include "support/test_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const fs::path kServerExe = fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora-server";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Sends `raw` as it stands and reads one response; 0 when none came.
int raw_status(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(10s);
  beast::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  s.expires_after(10s);
  asio::write(s, asio::buffer(raw), ec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  s.expires_after(10s);
  bhttp::read(s, buf, parser, ec);
  if (ec) return 0;
  return static_cast<int>(parser.get().result_int());
}

class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServerExe)) << "velmora-server is not built: " << kServerExe;
    ASSERT_TRUE(fs::exists(kServerExe.parent_path() / "web" / "index.html")) << "the build copies web/ there";
    port_ = free_port();
    ingest_port_ = free_port();
    while (ingest_port_ == port_) ingest_port_ = free_port();
    appdata_ = dir_.path() / "appdata";
    fs::create_directories(appdata_);
    log_ = dir_.path() / "server.log";
    server_ = std::make_unique<Process>(
        std::vector<std::string>{kServerExe.string(), "--web-port", std::to_string(port_), "--ingest-port",
                                 std::to_string(ingest_port_)},
        std::map<std::string, std::string>{{"APPDATA", appdata_.string()},
                                           {"HOME", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", dir_.path().string()}},
        log_);
    ASSERT_TRUE(wait_for_port(port_, 10s)) << slurp(log_);
  }

  void TearDown() override {
    if (!server_) return;
    ::kill(server_->pid(), SIGINT);
    if (server_->wait(15s) == -1) server_->terminate();
    const auto log = slurp(log_);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }

  fs::path doc() const { return appdata_ / "Velmora" / "velmora_config.json"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                      std::optional<std::string> host_value = {}, const std::string& extra = {}) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host_value.value_or(host()) + "\r\n" + extra;
    if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "Connection: close\r\n\r\n" + body;
  }

  TempDir dir_;
  fs::path appdata_, log_;
  std::uint16_t port_ = 0, ingest_port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(HostileRequests, EachIsRefusedOrServedAsItShouldAndTheServerGoesOn) {
  // A first save, so that "unchanged" has something to compare.
  ASSERT_EQ(http_post(port_, "/api/twitch_server", R"({"server": "ingest.example"})").status, 200);
  const std::string p = std::to_string(port_);
  const std::string deep_array = std::string(8000, '[') + std::string(8000, ']');
  std::string key_flood = "{";
  for (int i = 0; i < 1500; ++i) key_flood += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  key_flood += "}";
  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };

  struct Row {
    std::string what;
    std::string raw;
    int status;
  } rows[] = {
      // Nesting and key floods within the body limit.
      {"deep delay", request("POST", "/api/set_delay", R"({"delay_ms": )" + deep_array + "}"), 400},
      {"deep overlay", request("POST", "/api/overlay_settings", R"({"size": )" + deep_array + "}"), 400},
      {"deep server", request("POST", "/api/twitch_server", R"({"server": )" + deep_array + "}"), 400},
      {"deep key", request("POST", "/api/stream_key", R"({"stream_key": )" + deep_array + "}"), 400},
      {"33 levels", request("POST", "/api/set_delay", R"({"delay_ms": 1, "x": )" + nested(32) + "}"), 400},
      {"key flood", request("POST", "/api/set_delay", key_flood), 400},
      {"key flood overlay", request("POST", "/api/overlay_settings", key_flood), 400},
      // Bodies past 16 KiB are refused as soon as their length is announced.
      {"17 KiB body", request("POST", "/api/twitch_server", R"({"server": ")" + std::string(17 * 1024, 'a') + "\"}"), 413},
      {"1 MiB announced", "POST /api/set_delay HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1048576\r\n\r\n", 413},
      {"huge chunk", "POST /api/set_delay HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", 413},
      // Host names other than the loopback names of this port.
      {"foreign host", request("GET", "/api/status", {}, "evil.example:" + p), 403},
      {"rebound name", request("GET", "/api/twitch_server", {}, "localhost.evil.example:" + p), 403},
      {"no port", request("GET", "/api/status", {}, std::string("127.0.0.1")), 403},
      {"other port", request("GET", "/api/status", {}, "127.0.0.1:" + std::to_string(port_ + 1)), 403},
      {"empty host", request("GET", "/", {}, std::string("")), 403},
      {"page, foreign host", request("GET", "/index.html", {}, "evil.example:" + p), 403},
      {"post, foreign host", request("POST", "/api/set_delay", R"({"delay_ms": 5})", "evil.example:" + p), 403},
      {"preflight, foreign host",
       request("OPTIONS", "/api/set_delay", {}, "evil.example:" + p,
               "Origin: http://127.0.0.1:" + p + "\r\nAccess-Control-Request-Method: POST\r\n"),
       403},
      {"HTTP/1.0 without Host", "GET /api/status HTTP/1.0\r\n\r\n", 403},
      {"localhost", request("GET", "/api/status", {}, "LocalHost:" + p), 200},
      {"ipv6 loopback", request("GET", "/api/stream_key", {}, "[::1]:" + p), 200},
      {"the page", request("GET", "/", {}), 200},
      {"a page file", request("GET", "/css/" + fs::directory_iterator(kServerExe.parent_path() / "web" / "css")->path().filename().string()), 200},
      // Overlay values: bounded in size and depth; a number stays a number.
      {"overlay 2 KiB", request("POST", "/api/overlay_settings", R"({"size": ")" + std::string(2048, 's') + "\"}"), 400},
      {"overlay 9 deep", request("POST", "/api/overlay_settings", R"({"position": )" + nested(9) + "}"), 400},
      {"overlay one bad", request("POST", "/api/overlay_settings", R"({"position": "left", "size": )" + nested(9) + "}"), 400},
      {"overlay 8 deep", request("POST", "/api/overlay_settings", R"({"position": )" + nested(8) + "}"), 200},
      {"overlay number", request("POST", "/api/overlay_settings", R"({"size": 3})"), 200},
      // Line breaks in values reach the log only escaped.
      {"CR/LF server", request("POST", "/api/twitch_server", json{{"server", "x\r\n2026-01-01 00:00:00,000 - server - ERROR - forged"}}.dump()), 200},
      {"CR/LF path", request("GET", "/a%0d%0a2026-01-01%20forged"), 404},
      // The delay is bounded by an hour.
      {"delay an hour", request("POST", "/api/set_delay", R"({"delay_ms": 3600000})"), 200},
      {"delay past an hour", request("POST", "/api/set_delay", R"({"delay_ms": 3600001})"), 400},
      {"delay 1e300", request("POST", "/api/set_delay", R"({"delay_ms": 1e300})"), 400},
      {"delay 0", request("POST", "/api/set_delay", R"({"delay_ms": 0})"), 200},
      // Nothing outside the web folder, however the path is spelt.
      {"the executable", request("GET", "/velmora-server"), 404},
      {"dot dot", request("GET", "/../velmora-server"), 404},
      {"encoded dot dot", request("GET", "/%2e%2e/velmora-server"), 404},
      {"upper-case escapes", request("GET", "/%2E%2E/%2E%2E/CMakeCache.txt"), 404},
      {"encoded slash", request("GET", "/..%2fvelmora-server"), 404},
      {"all encoded", request("GET", "/%2e%2e%2f%2e%2e%2fCMakeCache.txt"), 404},
      {"backslash", request("GET", "/..\\velmora-server"), 404},
      {"encoded backslash", request("GET", "/..%5cvelmora-server"), 404},
      {"NUL", request("GET", "/index.html%00.png"), 404},
      {"deep climb", request("GET", "/css/../../../../../../etc/passwd"), 404},
      {"absolute form", request("GET", "http://127.0.0.1:" + p + "/../velmora-server"), 404},
      {"a folder", request("GET", "/css"), 403},
  };

  for (auto& row : rows) {
    const auto before = slurp(doc());
    EXPECT_EQ(raw_status(port_, row.raw), row.status) << row.what;
    if (row.status >= 400) EXPECT_EQ(slurp(doc()), before) << row.what;
    auto status = http_get(port_, "/api/status");
    ASSERT_EQ(status.status, 200) << "after " << row.what;
  }

  // The stored overlay keeps the number, and the forged line never stands on a line of its own.
  auto overlay = json::parse(http_get(port_, "/api/overlay_settings").body);
  EXPECT_EQ(overlay["size"], 3);
  const auto log = slurp(log_);
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00,000 - server - ERROR - forged"), std::string::npos) << log;
  EXPECT_NE(log.find("x\\r\\n2026-01-01"), std::string::npos) << log;
  EXPECT_LT(fs::file_size(doc()), 4096u);
}

// The server's CPU time (user + system) in seconds, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(HostileRequests, OutOfDescriptorsTheServerWaitsAndAnswersAgainOnceTheyAreFree) {
  const pid_t pid = server_->pid();
  ASSERT_EQ(http_get(port_, "/api/status").status, 200);
  // Leave the server a few descriptors, then hold more connections than that.
  const rlim_t limit = open_descriptors(pid) + 4;
  rlimit lower{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0) << std::strerror(errno);

  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 12; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    idle.push_back(std::move(s));
  }
  ASSERT_TRUE(wait_until([&] { return open_descriptors(pid) >= limit; }, 5s));
  // Connections wait in the backlog meanwhile; a server that retried at once would burn a core.
  const double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(1500ms);
  const double cpu_used = cpu_seconds(pid) - cpu_before;
  EXPECT_LT(cpu_used, 0.75) << "the accept loop spins while no descriptor is free";
  EXPECT_NE(slurp(log_).find("HTTP server cannot accept a connection"), std::string::npos);

  idle.clear();  // descriptors come free as the server sees these connections end
  EXPECT_TRUE(wait_until([&] {
    try {
      return http_request(port_, bhttp::verb::get, "/api/status", {}, {}, 2s).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }, 15s, 100ms));
}

}  // namespace
}  // namespace velmora::test
