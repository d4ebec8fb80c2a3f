/*
 * Turns the host a user gave into one numeric address that can be bound, or throws Refused with a
 * message naming the --host value. resolve() does its lookup and trial bind through the two
 * callables passed in; system_resolve() and system_bind_check() do that work with the real
 * resolver and a real socket. The remaining functions take the resulting address and derive what
 * to show or connect to.
 */
#include "server/listen_address.h"

#include "common/error_text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <optional>

namespace asio = boost::asio;

namespace velmora::listen_address {
namespace {

std::optional<asio::ip::address> numeric(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

std::string quoted(const std::string& host) { return "--host \"" + host + "\""; }

}  // namespace

std::vector<std::string> system_resolve(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "0", ec);
  // Failure leaves as an exception, which resolve() catches and rewords as Refused.
  if (ec) throw boost::system::system_error(ec);
  std::vector<std::string> out;
  for (const auto& entry : results) {
    std::string address = entry.endpoint().address().to_string();
    // A lookup can list one address several times; the first is kept, so the resolver's order of
    // preference survives.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  return out;
}

// Port 0 lets the system pick a free port, so this tests the address alone, not whether the port
// wanted later is free. Any failure throws, and the socket closes on return.
void system_bind_check(const std::string& address) {
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
}

std::string resolve(const std::string& host, const Resolver& resolver, const BindCheck& bind_check) {
  std::string chosen;
  // A numeric host skips the lookup and is kept exactly as written.
  if (numeric(host)) {
    chosen = host;
  } else {
    std::vector<std::string> found;
    try {
      found = resolver(host);
    } catch (const std::exception& e) {
      throw Refused("cannot listen on " + quoted(host) + ": the name does not resolve (" + exception_text(e) + ")");
    }
    // A name for this machine such as localhost often stands for ::1 and 127.0.0.1; encoders are
    // far more often set up for IPv4, so that one is taken.
    auto v4 = std::find_if(found.begin(), found.end(), [](const std::string& a) {
      auto address = numeric(a);
      return address && address->is_v4();
    });
    if (v4 != found.end())
      chosen = *v4;
    else if (!found.empty() && numeric(found.front()))
      chosen = found.front();
    else
      throw Refused("cannot listen on " + quoted(host) + ": the name does not resolve to an address");
  }
  try {
    bind_check(chosen);
  } catch (const std::exception& e) {
    // The address is added only when it came from a name; otherwise the message would give it
    // twice.
    const std::string which = chosen == host ? "" : " (" + chosen + ")";
    throw Refused("cannot listen on " + quoted(host) + which + ": " + exception_text(e));
  }
  return chosen;
}

bool every_interface(const std::string& address) {
  auto a = numeric(address);
  return a && a->is_unspecified();
}

// A wildcard address is for binding, not for connecting to, so it becomes the loopback address of
// the same family; anything else passes through unchanged.
std::string reachable(const std::string& address) {
  auto a = numeric(address);
  if (!a || !a->is_unspecified()) return address;
  return a->is_v4() ? "127.0.0.1" : "::1";
}

std::string url_host(const std::string& address) {
  // A colon marks IPv6, whose own colons would run into the port's in a URL: ::1 becomes [::1].
  // Text already in brackets stays as it is.
  if (address.find(':') != std::string::npos && !address.starts_with('[')) return "[" + address + "]";
  return address;
}

}  // namespace velmora::listen_address
