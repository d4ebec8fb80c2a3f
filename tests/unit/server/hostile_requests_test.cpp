// Hostile requests against the real velmora-server: each is answered with the right status, the
// API keeps answering after every one, and a refused request leaves the settings file as it was.
// Also: a server out of descriptors waits instead of spinning and answers again once they are free,
// and an ingest client that grows one message chunk by chunk does not hold the API up.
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

#include <atomic>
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

// curl sends a body at once (as browsers do) and reads the answer while it sends: a 413 that
// comes while it is still sending must reach it, not a reset. Several runs, as the reset depends
// on how the client's sending and the server's close meet.
TEST_F(HostileRequests, CurlSeesThe413ForABodyItIsStillSending) {
  const std::string curl = require_program("curl");
  const fs::path body = dir_.path() / "1MiB.bin";
  std::ofstream(body, std::ios::binary) << std::string(1024 * 1024, 'x');
  for (int run = 0; run < 10; ++run) {
    const fs::path out = dir_.path() / ("curl" + std::to_string(run) + ".txt");
    // "Expect:" sends no "Expect: 100-continue", so the body follows the head at once.
    Process p({curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "--data-binary",
               "@" + body.string(), "http://" + host() + "/api/set_delay"},
              {}, out);
    EXPECT_EQ(p.wait(30s), 0) << "run " << run << ": " << slurp(out);
    EXPECT_EQ(slurp(out), "413") << "run " << run;
  }
  EXPECT_EQ(http_get(port_, "/api/status").status, 200);
}

// Idle keep-alive connections (a browser keeps several per page) must not lock out a new page:
// at the connection cap the longest-idle one is closed to admit it.
TEST_F(HostileRequests, ANewPageIsServedAtOnceWhile200IdleConnectionsAreHeld) {
  asio::io_context io;
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<beast::tcp_stream>(io);
    s->connect(endpoint);
    // Well under the 10 s that an idle connection may wait for its next request.
    ASSERT_EQ(keep_alive_get(io, *s, "/api/status", host(), 3s), 200) << "connection " << i;
    idle.push_back(std::move(s));
  }
  beast::tcp_stream page(io);
  page.connect(endpoint);
  EXPECT_EQ(keep_alive_get(io, page, "/", host(), 3s), 200);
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

// A raw RTMP client on the ingest port, for byte sequences no real encoder sends. Every wait is
// bounded: an operation that does not finish in time closes the connection and reports false.
class RawRtmpPeer {
 public:
  explicit RawRtmpPeer(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // C0 C1, then S0 S1 S2, then C2.
  bool handshake(std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> c0c1(1 + kHandshakeSize, 0);
    c0c1[0] = 3;
    if (!send(c0c1, timeout)) return false;
    std::vector<std::uint8_t> s0s1s2(1 + 2 * kHandshakeSize);
    bool done = false;
    asio::async_read(socket_, asio::buffer(s0s1s2), [&](beast::error_code ec, std::size_t) { done = !ec; });
    if (!finish(done, timeout)) return false;
    return send(std::vector<std::uint8_t>(s0s1s2.begin() + 1, s0s1s2.begin() + 1 + kHandshakeSize), timeout);
  }

  bool send(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout) {
    bool done = false;
    asio::async_write(socket_, asio::buffer(bytes), [&](beast::error_code ec, std::size_t) { done = !ec; });
    return finish(done, timeout);
  }

  // Reads until `text` has appeared in what the server sent.
  bool read_until(const std::string& text, std::chrono::milliseconds timeout) {
    std::string got;
    std::vector<char> block(4096);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos) {
      bool done = false;
      std::size_t n = 0;
      socket_.async_read_some(asio::buffer(block), [&](beast::error_code ec, std::size_t k) {
        done = !ec;
        n = k;
      });
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !finish(done, left)) return false;
      got.append(block.data(), n);
    }
    return true;
  }

 private:
  static constexpr std::size_t kHandshakeSize = 1536;

  bool finish(bool& done, std::chrono::milliseconds timeout) {
    io_.restart();
    io_.run_for(timeout);
    if (done) return true;
    beast::error_code ignored;
    socket_.close(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A video message of `length` bytes on chunk stream `cs`: its fmt 0 header and the first
// `first_chunk` bytes, and then, unless only the first chunk is wanted, the rest in chunks of
// `chunk` bytes, each behind a fmt 3 basic header.
std::vector<std::uint8_t> chunked_video(std::uint8_t cs, std::uint32_t length, std::size_t chunk,
                                        bool first_chunk_only = false) {
  std::vector<std::uint8_t> out{cs, 0, 0, 0,  // timestamp 0
                                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length), 0x09, 0x01, 0x00, 0x00, 0x00};
  for (std::size_t at = 0; at < length; at += chunk) {
    if (at > 0) {
      if (first_chunk_only) break;
      out.push_back(static_cast<std::uint8_t>(0xC0 | cs));
    }
    out.resize(out.size() + std::min<std::size_t>(chunk, length - at), static_cast<std::uint8_t>(at / chunk));
  }
  return out;
}

// Set Chunk Size to 4096 on chunk stream 2.
const std::vector<std::uint8_t> kChunkSize4096{0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00};

// connect("live") as an AMF0 command (35 bytes, one chunk at any chunk size): its "_result" tells
// that everything sent before it has been read.
std::vector<std::uint8_t> connect_command() {
  std::vector<std::uint8_t> out{0x03, 0, 0, 0, 0, 0, 35, 0x14, 0, 0, 0, 0};
  auto text = [&](const std::string& s) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  out.push_back(0x02);  // string
  text("connect");
  out.insert(out.end(), {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});  // number 1
  out.push_back(0x03);  // object
  text("app");
  out.push_back(0x02);
  text("live");
  out.insert(out.end(), {0x00, 0x00, 0x09});  // object end
  return out;
}

TEST_F(HostileRequests, AnEncoderGrowingOneMessageChunkByChunkLeavesTheApiAnswering) {
  // Each row is sent after the handshake on a fresh connection to the ingest, which shares its
  // thread with the API; GET /api/status is asked again and again meanwhile.
  std::vector<std::uint8_t> idle_then_4mb;
  for (std::uint8_t cs = 0x0a; cs <= 0x0d; ++cs) {
    auto first = chunked_video(cs, 0xFFFFFF, 128, true);
    idle_then_4mb.insert(idle_then_4mb.end(), first.begin(), first.end());
  }
  auto four_mb = chunked_video(6, 4000000, 128);
  idle_then_4mb.insert(idle_then_4mb.end(), four_mb.begin(), four_mb.end());
  auto sixteen_mib = kChunkSize4096;
  auto body = chunked_video(6, 0xFFFFFF, 4096);
  sixteen_mib.insert(sixteen_mib.end(), body.begin(), body.end());
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"16 MiB in 4096-byte chunks", std::move(sixteen_mib)},
      {"4 MB in 128-byte chunks behind four idle 16 MiB headers", std::move(idle_then_4mb)},
  };
  // A status reply takes a few milliseconds; copying a growing body whole on every chunk holds the
  // loop for seconds at a time. Sanitizer builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kBound = 1000ms;
#else
  constexpr auto kBound = 100ms;
#endif
  for (auto& row : rows) {
    std::atomic<bool> sent{false};
    bool read_all = false;
    std::thread peer([&] {
      try {
        RawRtmpPeer client(ingest_port_);
        read_all = client.handshake(10s) && client.send(row.bytes, 60s) && client.send(connect_command(), 10s) &&
                   client.read_until("_result", 60s);
      } catch (const std::exception&) {
        // A refused connection: read_all stays false.
      }
      sent = true;
    });
    auto slowest = std::chrono::steady_clock::duration::zero();
    int asked = 0;
    while (!sent) {
      const auto t0 = std::chrono::steady_clock::now();
      int status = 0;
      try {
        status = http_get(port_, "/api/status").status;
      } catch (const std::exception&) {
      }
      EXPECT_EQ(status, 200) << row.what;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
      ++asked;
      std::this_thread::sleep_for(10ms);
    }
    peer.join();
    EXPECT_TRUE(read_all) << row.what << ": the ingest did not answer after the message";
    EXPECT_GT(asked, 0) << row.what;
    EXPECT_LT(slowest, kBound) << row.what << ": slowest status reply took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  }
}

}  // namespace
}  // namespace velmora::test
