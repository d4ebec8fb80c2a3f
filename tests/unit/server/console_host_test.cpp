// velmora-server's --host against the real executable: a name is listened on as the address it
// resolves to, and a host it cannot listen on is refused before anything starts.
#include "http_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <sstream>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path comes from the build directory that the build passes in, so the tests run the
// executable of that same build.
const fs::path kServerExe = fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora-server";

// Returns an empty string when the file cannot be opened, so it can be used in failure messages
// even before the server has written a log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConsoleHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kServerExe)) << "velmora-server is not built: " << kServerExe; }

  std::unique_ptr<Process> start(const std::string& host) {
    // The ports are chosen per start so that runs do not collide. free_port may return the same
    // number twice, hence the loop that follows.
    web_port_ = free_port();
    ingest_port_ = free_port();
    while (ingest_port_ == web_port_) ingest_port_ = free_port();
    // The three variables point the server's settings lookup at the temporary folder, which keeps
    // the user's own settings out of the test.
    return std::make_unique<Process>(
        std::vector<std::string>{kServerExe.string(), "--host", host, "--web-port", std::to_string(web_port_),
                                 "--ingest-port", std::to_string(ingest_port_)},
        std::map<std::string, std::string>{{"APPDATA", dir_.path().string()},
                                           {"HOME", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", dir_.path().string()}},
        log_);
  }

  TempDir dir_;
  // Its initializer uses dir_, so it has to be declared after it.
  fs::path log_ = dir_.path() / "server.log";
  std::uint16_t web_port_ = 0, ingest_port_ = 0;
};

TEST_F(ConsoleHost, LocalhostIsListenedOnAsItsAddressAndTheBannerAndPageSayWhich) {
  auto server = start("localhost");
  // Both ports have to answer before the status is asked for; on failure the server's own log is
  // printed.
  ASSERT_TRUE(wait_for_port(web_port_, 10s)) << slurp(log_);
  ASSERT_TRUE(wait_for_port(ingest_port_, 10s)) << slurp(log_);
  auto status = http_get(web_port_, "/api/status");
  ASSERT_EQ(status.status, 200);
  const auto s = nlohmann::json::parse(status.body);
  EXPECT_EQ(s["ingest_address"], "rtmp://127.0.0.1:" + std::to_string(ingest_port_) + "/live");
  EXPECT_EQ(s["ingest_every_interface"], false);
  ::kill(server->pid(), SIGINT);
  EXPECT_EQ(server->wait(15s), 0) << slurp(log_);
  // The log is read after the process has ended, so its output is complete.
  const auto out = slurp(log_);
  EXPECT_NE(out.find("Open http://127.0.0.1:" + std::to_string(web_port_) + " in your browser"), std::string::npos) << out;
  EXPECT_EQ(out.find("Invalid argument"), std::string::npos) << out;
}

TEST_F(ConsoleHost, AHostItCannotListenOnIsRefusedBeforeAnythingStartsAndNamed) {
  // An address of the documentation range: not this machine's (binding it sends nothing anywhere).
  auto server = start("192.0.2.1");
  // The server has to exit by itself, with code 2, whereas the run ended by SIGINT above gives 0.
  EXPECT_EQ(server->wait(15s), 2);
  const auto out = slurp(log_);
  EXPECT_NE(out.find("velmora-server: cannot listen on --host \"192.0.2.1\": "), std::string::npos) << out;
  // The refusal has to come before the banner, which would otherwise offer addresses that do not
  // work.
  EXPECT_EQ(out.find("Velmora Server"), std::string::npos) << "the banner came first: " << out;
  EXPECT_EQ(out.find("INFO"), std::string::npos) << "something started: " << out;
}

}  // namespace
}  // namespace velmora::test
