// Construction: the destination URL split and the state of a new relay.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rtmp_server/relay_forwarder.h"

namespace velmora {
namespace {

// Builds RelayForwarder objects from literal URLs and checks what the constructor alone leaves
// behind: no event loop runs and connect() isn't called, so no peer is needed. Usable URLs go
// through a parameter table that lists the expected parts, while unusable ones must make the
// constructor throw std::invalid_argument with a message that helps the reader. The last test
// reads the accessors of an untouched relay.
struct UrlCase {
  const char* url;
  const char* host;
  int port;
  const char* app;
};

class RelayUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrl, SplitsHostPortAndApplication) {
  const auto& c = GetParam();
  RelayForwarder relay(c.url, "key");
  EXPECT_EQ(relay.host(), c.host);
  EXPECT_EQ(relay.port(), c.port);
  EXPECT_EQ(relay.app(), c.app);
  // The URL comes back exactly as given, even when a default port or application was filled in.
  EXPECT_EQ(relay.destination_url(), c.url);
}

// A missing port gives 1935. A missing path gives "live", but a lone trailing slash gives an empty
// application. Everything after the first slash of the path belongs to the application, and an
// empty host is accepted. Cases are named by position, so inserting one in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, RelayUrl,
                         ::testing::Values(UrlCase{"rtmp://127.0.0.1/app", "127.0.0.1", 1935, "app"},
                                           UrlCase{"rtmp://127.0.0.1:1936/app", "127.0.0.1", 1936, "app"},
                                           UrlCase{"rtmp://127.0.0.1", "127.0.0.1", 1935, "live"},
                                           UrlCase{"127.0.0.1/app", "127.0.0.1", 1935, "app"},
                                           UrlCase{"rtmp://127.0.0.1/", "127.0.0.1", 1935, ""},
                                           UrlCase{"rtmp://127.0.0.1/app/extra", "127.0.0.1", 1935, "app/extra"},
                                           UrlCase{"rtmp://live.example.net/app", "live.example.net", 1935, "app"},
                                           UrlCase{"rtmp:///app", "", 1935, "app"}));

TEST(RelayUrlRejects, PortThatIsNotADecimalIntegerFailsTheConstructionNamingIt) {
  // The number too big for an int must also surface as std::invalid_argument; std::out_of_range
  // isn't derived from it and would escape the catch below.
  for (const char* url : {"rtmp://127.0.0.1:x/app", "RTMP://127.0.0.1/app", "rtmp://127.0.0.1:/app",
                          "rtmp://[::1]:1935/app", "rtmp://127.0.0.1:19a/app", "rtmp://h:99999999999/app",
                          "rtmp://h:+-5/app", "rtmp://h: 5/app"}) {
    try {
      RelayForwarder relay(url, "key");
      // Records the failure without leaving the loop, so the remaining URLs are still tried.
      ADD_FAILURE() << url << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("port"), std::string::npos) << e.what();
    }
  }
  // The text after the colon is named in the failure.
  try {
    // The loop above already requires this URL to throw; here only the wording matters.
    RelayForwarder relay("rtmp://127.0.0.1:x/app", "key");
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'x'"), std::string::npos) << e.what();
  }
}

TEST(RelayUrlRejects, PortOutsideOneTo65535FailsTheConstructionNamingTheNumber) {
  // These ports parse as integers, so the range check has to stop them before any narrowing: cut
  // to 16 bits, 102249 would become 36713 and -1 would become 65535.
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"rtmp://127.0.0.1:102249/app", "invalid port in destination URL: 102249"},
      {"rtmp://127.0.0.1:65536/app", "invalid port in destination URL: 65536"},
      {"rtmp://127.0.0.1:0/app", "invalid port in destination URL: 0"},
      {"rtmp://127.0.0.1:-1/app", "invalid port in destination URL: -1"},
      {"127.0.0.1:2147483647", "invalid port in destination URL: 2147483647"},
  };
  for (const auto& c : cases) {
    try {
      RelayForwarder relay(c.url, "key");
      ADD_FAILURE() << c.url << " was accepted with port " << relay.port();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.url;
    }
  }
  // The ends of the range are ports like any other.
  EXPECT_EQ(RelayForwarder("rtmp://127.0.0.1:1/app", "key").port(), 1);
  EXPECT_EQ(RelayForwarder("rtmp://127.0.0.1:65535/app", "key").port(), 65535);
}

TEST(RelayState, NewRelayIsIdleWithZeroCounters) {
  RelayForwarder relay("rtmp://127.0.0.1/app", "key");
  EXPECT_FALSE(relay.is_connected());
  EXPECT_FALSE(relay.last_connection_error().has_value());
  const auto& s = relay.stats();
  // One comparison covers six counters, so a failure shows their total, not which one moved.
  EXPECT_EQ(s.packets_sent + s.packets_received + s.bytes_sent + s.bytes_received + s.video_frames + s.audio_frames, 0);
  EXPECT_EQ(s.start_time, 0);
  EXPECT_FALSE(s.is_connected);
  EXPECT_FALSE(s.client_ip.has_value());
}

}  // namespace
}  // namespace velmora
