// The console banner.
#include "server/console_main.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora {
namespace {

// Counts characters of UTF-8 text by skipping continuation bytes, whose top two bits are 10. The
// frame character ║ is E2 95 91: E2 counts, 95 and 91 do not, so three bytes give one character.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(ConsoleBanner, DefaultAddressesGiveTheFixedText) {
  const std::string want =
      "\n"
      "╔══════════════════════════════════════════════════════════════╗\n"
      "║                    Velmora Server                            ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║  HTTP Server:  http://127.0.0.1:3000                         ║\n"
      "║  RTMP Server:  rtmp://127.0.0.1:1935/live                    ║\n"
      "║                                                              ║\n"
      "║  Open http://127.0.0.1:3000 in your browser                  ║\n"
      "║  Configure OBS to stream to: rtmp://127.0.0.1:1935/live      ║\n"
      "╚══════════════════════════════════════════════════════════════╝\n"
      "        \n";
  // The comparison is exact and includes the leading empty line and the closing line of eight
  // spaces.
  EXPECT_EQ(console_banner(ConsoleOptions{}), want);
}

TEST(ConsoleBanner, OtherPortsKeepTheFrame) {
  ConsoleOptions o;
  // Both ports have five digits, so an address with the web port is one character longer than with
  // 3000 and the padding has to shrink by as much.
  o.web_port = 45123;
  o.ingest_port = 41935;
  std::istringstream in(console_banner(o));
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.empty());
  // The nine framed lines run from the top border to the bottom one; the line of spaces after them
  // is not measured.
  for (int i = 0; i < 9; ++i) {
    std::getline(in, line);
    EXPECT_EQ(chars(line), 64u) << line;
  }
  EXPECT_NE(console_banner(o).find("http://127.0.0.1:45123"), std::string::npos);
  EXPECT_NE(console_banner(o).find("rtmp://127.0.0.1:41935/live"), std::string::npos);
}

TEST(ConsoleBanner, EveryInterfaceShowsAnAddressToConnectToAndSaysSo) {
  for (auto [host, shown] : {std::pair{"0.0.0.0", "127.0.0.1"}, {"::", "[::1]"}}) {
    ConsoleOptions o;
    o.host = host;
    const std::string banner = console_banner(o);
    EXPECT_NE(banner.find(std::string("http://") + shown + ":3000 in your browser"), std::string::npos) << banner;
    EXPECT_NE(banner.find(std::string("stream to: rtmp://") + shown + ":1935/live"), std::string::npos) << banner;
    EXPECT_NE(banner.find(std::string("Listening on every interface (") + host + ")"), std::string::npos) << banner;
    // A wildcard address can be listened on but is no address to open, so it may not appear as the
    // host of a URL.
    EXPECT_EQ(banner.find(std::string("//") + host + ":"), std::string::npos) << "offers the wildcard: " << banner;
    std::istringstream in(banner);
    std::string line;
    std::getline(in, line);
    // One line more than in the default banner: the notice about listening on every interface sits
    // inside the frame and keeps its width.
    for (int i = 0; i < 10; ++i) {
      std::getline(in, line);
      EXPECT_EQ(chars(line), 64u) << line;
    }
  }
}

}  // namespace
}  // namespace velmora
