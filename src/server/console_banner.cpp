#include "server/console_main.h"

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
  const std::string http_url = "http://" + o.host + ":" + std::to_string(o.web_port);
  const std::string rtmp_url = "rtmp://" + o.host + ":" + std::to_string(o.ingest_port) + "/live";
  std::string text = "\n";
  text += rule("╔", "╗");
  text += framed(std::string(20, ' ') + "Velmora Server");
  text += rule("╠", "╣");
  text += framed("  HTTP Server:  " + http_url);
  text += framed("  RTMP Server:  " + rtmp_url);
  text += framed("");
  text += framed("  Open " + http_url + " in your browser");
  text += framed("  Configure OBS to stream to: " + rtmp_url);
  text += rule("╚", "╝");
  text += std::string(8, ' ') + "\n";
  return text;
}

}  // namespace velmora
