#pragma once
// The address the servers listen on, as given by the user (--host), and the address an encoder or
// a browser on this machine uses to reach them.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::listen_address {

// A --host that cannot be listened on; the message names it and says why.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The numeric addresses a host name stands for, in the resolver's order; throws with the
// resolver's reason when there are none.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system's resolver (the hosts file, then whatever the system is set up to ask).
std::vector<std::string> system_resolve(const std::string& host);

// Checks that this machine can listen on the numeric address: throws its system error when not.
using BindCheck = std::function<void(const std::string& address)>;
void system_bind_check(const std::string& address);

// The numeric address to listen on for `host`: an address as given, a name as the first IPv4
// address it resolves to (else its first address). Throws Refused, naming the host, when the name
// does not resolve or the address is not one of this machine's.
std::string resolve(const std::string& host, const Resolver& resolver = system_resolve,
                    const BindCheck& bind_check = system_bind_check);

// True for the wildcard addresses (0.0.0.0, ::), which listen on every interface.
bool every_interface(const std::string& address);

// Where a client on this machine connects to reach a server listening on `address`: the loopback
// address of the same family for a wildcard, else the address itself.
std::string reachable(const std::string& address);

// `address` as the host part of a URL: an IPv6 address in brackets.
std::string url_host(const std::string& address);

}  // namespace velmora::listen_address
