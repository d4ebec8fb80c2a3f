// --host: names resolved or refused before anything starts, and the address a client uses.
#include "server/listen_address.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::listen_address {
namespace {

// Checks how a --host value becomes the address to listen on, and which address a client then
// uses. Most cases hand resolve() a scripted resolver and bind check, so the outcome depends
// neither on DNS nor on the machine's interfaces; one test uses the one-argument form, which asks
// the system. The two helpers here are the extremes: a lookup that fails and a bind check that
// accepts whatever it is given.
std::vector<std::string> no_name(const std::string&) { throw std::runtime_error("Host not found"); }
void any_address(const std::string&) {}

TEST(ListenAddress, AddressesStandAsGivenAndNamesBecomeTheirIpv4Address) {
  struct Case {
    const char* host;
    std::vector<std::string> resolves_to;
    const char* want;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"0.0.0.0", {}, "0.0.0.0"},
      {"::1", {}, "::1"},
      // A name for both families: encoders are set up for IPv4 far more often.
      {"localhost", {"::1", "127.0.0.1"}, "127.0.0.1"},
      {"v6only.test", {"::1"}, "::1"},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto resolver = [&](const std::string& host) {
      ++asked;
      EXPECT_EQ(host, c.host);
      return c.resolves_to;
    };
    EXPECT_EQ(resolve(c.host, resolver, any_address), c.want) << c.host;
    // An empty resolves_to marks a row whose host is already an address, so the resolver must stay
    // uncalled; the two name rows expect exactly one lookup.
    EXPECT_EQ(asked, c.resolves_to.empty() ? 0 : 1) << c.host << ": an address is no name to look up";
  }
}

TEST(ListenAddress, RefusalsNameTheHostAndSayWhy) {
  auto refusal = [](const std::string& host, const Resolver& resolver, const BindCheck& check) {
    try {
      resolve(host, resolver, check);
    } catch (const Refused& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(refusal("nowhere.test", no_name, any_address),
            "cannot listen on --host \"nowhere.test\": the name does not resolve (Host not found)");
  EXPECT_EQ(refusal("empty.test", [](const std::string&) { return std::vector<std::string>{}; }, any_address),
            "cannot listen on --host \"empty.test\": the name does not resolve to an address");
  // Accepts loopback only; the text thrown here must reappear unchanged at the end of the refusal.
  auto not_here = [](const std::string& a) {
    if (a != "127.0.0.1") throw std::runtime_error("bind: Cannot assign requested address");
  };
  // no_name would throw if it were asked, so getting the bind error shows that an address goes to
  // the bind check without a lookup.
  EXPECT_EQ(refusal("192.0.2.1", no_name, not_here),
            "cannot listen on --host \"192.0.2.1\": bind: Cannot assign requested address");
  EXPECT_EQ(refusal("elsewhere.test", [](const std::string&) { return std::vector<std::string>{"192.0.2.7"}; }, not_here),
            "cannot listen on --host \"elsewhere.test\" (192.0.2.7): bind: Cannot assign requested address");
}

TEST(ListenAddress, TheSystemResolvesLocalhostAndRefusesAnAddressOfAnotherMachine) {
  // localhost comes from the hosts file: no query leaves the machine.
  EXPECT_EQ(resolve("localhost"), "127.0.0.1");
  EXPECT_EQ(resolve("127.0.0.1"), "127.0.0.1");
  // Binding an address of the documentation range sends nothing anywhere; it is simply not ours.
  EXPECT_THROW(resolve("192.0.2.1"), Refused);
}

TEST(ListenAddress, AClientOfAServerOnEveryInterfaceUsesLoopback) {
  EXPECT_TRUE(every_interface("0.0.0.0"));
  EXPECT_TRUE(every_interface("::"));
  EXPECT_FALSE(every_interface("127.0.0.1"));
  EXPECT_FALSE(every_interface("localhost"));
  // A wildcard address is for listening, not connecting, so it maps to the loopback address of the
  // same family.
  EXPECT_EQ(reachable("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(reachable("::"), "::1");
  EXPECT_EQ(reachable("192.168.1.20"), "192.168.1.20");
  // Only IPv6 addresses get brackets, and a host already in brackets is not wrapped twice.
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host("[::1]"), "[::1]");
}

}  // namespace
}  // namespace velmora::listen_address
