#include "server/console_main.h"

#include "server/listen_address.h"

namespace velmora {
namespace {

// One framed line: "║", 62 characters of content padded with blanks, "║".
std::string framed(const std::string& content) {
  std::string inner = content;
  if (inner.size() < 62) inner.append(62 - inner.size(), ' ');
  return "║" + inner + "║\n";
}

std::string rule(const char* left, const char* right) {
  std::string line = left;
  for (int i = 0; i < 62; ++i) line += "═";
  return line + right + "\n";
}

}  // namespace

std::string console_banner(const ConsoleOptions& o) {
  // A wildcard address is no place to connect to: the addresses shown are this machine's own.
  const std::string host = listen_address::url_host(listen_address::reachable(o.host));
  const std::string http_url = "http://" + host + ":" + std::to_string(o.web_port);
  const std::string rtmp_url = "rtmp://" + host + ":" + std::to_string(o.ingest_port) + "/live";
  std::string text = "\n";
  text += rule("╔", "╗");
  text += framed(std::string(20, ' ') + "Velmora Server");
  text += rule("╠", "╣");
  text += framed("  HTTP Server:  " + http_url);
  text += framed("  RTMP Server:  " + rtmp_url);
  if (listen_address::every_interface(o.host)) text += framed("  Listening on every interface (" + o.host + ")");
  text += framed("");
  text += framed("  Open " + http_url + " in your browser");
  text += framed("  Configure OBS to stream to: " + rtmp_url);
  text += rule("╚", "╝");
  text += std::string(8, ' ') + "\n";
  return text;
}

}  // namespace velmora
