/*
 * Turns one HTTP request into one response: Router::handle checks the Host header, decodes the
 * path, answers CORS preflights, then tries the registered routes and after them the static files.
 * Whatever branch built the response, it passes through the same last steps, which add CORS
 * headers and strip the body for HEAD. The routes, allowed hosts, static root and CORS policy are
 * only read while handling. The free functions build replies, decode bodies and paths, and keep
 * static paths under their root.
 */
#include "server/http_router.h"

#include "common/error_text.h"
#include "common/log_text.h"
#include "common/logging.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace velmora::http {
namespace {

// Decodes each sequence to its code point, so that well-formed bytes with a forbidden meaning are
// refused too. E2 82 AC starts with cp 0x02, becomes 0x82, then 0x20AC, and passes; C0 80 decodes
// to 0 and fails as a two-byte form of a value below 0x80.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and the surrogates D800 to DFFF, which
    // UTF-8 may not carry.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Latin-1 byte values equal their code points, so two bytes are enough for the upper half: E9
// becomes C3 A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Returns the first charset parameter in lower case and without surrounding quotes, so
// Charset="UTF-8" gives utf-8. The scan starts after the first semicolon, which skips the media
// type itself; nullopt means that no charset was declared.
std::optional<std::string> declared_charset(const Request& req) {
  auto it = req.find(bhttp::field::content_type);
  if (it == req.end()) return std::nullopt;
  std::string ct(it->value());
  std::size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string::npos) {
    ++pos;
    auto end = ct.find(';', pos);
    std::string param = ct.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    boost::algorithm::trim(param);
    auto eq = param.find('=');
    if (eq == std::string::npos) continue;
    std::string name = param.substr(0, eq);
    boost::algorithm::trim(name);
    boost::algorithm::to_lower(name);
    if (name != "charset") continue;
    std::string value = param.substr(eq + 1);
    boost::algorithm::trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    boost::algorithm::to_lower(value);
    return value;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Header names a browser script may read without being told.
bool simple_response_header(std::string_view name) {
  std::string n(name);
  boost::algorithm::to_lower(n);
  return n == "cache-control" || n == "content-language" || n == "content-type" || n == "expires" ||
         n == "last-modified" || n == "pragma";
}

}  // namespace

Response text_reply(bhttp::status status, std::string body, const std::string& content_type) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it must run after the body is set.
  res.prepare_payload();
  return res;
}

Response json_reply(const nlohmann::ordered_json& body, bhttp::status status) {
  // The replace handler writes a replacement character for invalid UTF-8 inside a string; the
  // default one would throw while the reply is being built.
  return text_reply(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

// The lookup includes the dot and ignores case, so LOGO.PNG is image/png; an unknown or absent
// extension falls back to plain bytes.
std::string content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  boost::algorithm::to_lower(ext);
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  for (auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// Reads the whole file into memory. A missing file gives 404 with an empty body, which
// serve_static replaces with its own text; other failures to examine or open it give 403.
Response file_reply(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (ec || !fs::exists(st)) {
    // A missing file may also set ec, so those two codes are let through to the 404 below.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return text_reply(bhttp::status::forbidden, "403: Forbidden");
    return text_reply(bhttp::status::not_found, "");
  }
  // Decided before opening, so a directory, pipe or device is never read.
  if (!fs::is_regular_file(st)) return text_reply(bhttp::status::forbidden, "403: Forbidden");
  std::ifstream in(file, std::ios::binary);
  if (!in) return text_reply(bhttp::status::forbidden, "403: Forbidden");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return text_reply(bhttp::status::forbidden, "403: Forbidden");
  std::string type = content_type_for(file);
  // Only text types and JSON get a charset; image/svg+xml, for example, goes out as it stands.
  if (type.rfind("text/", 0) == 0 || type == "application/json") type += "; charset=utf-8";
  return text_reply(bhttp::status::ok, ss.str(), type);
}

// Returns the body as UTF-8 whatever supported charset was declared, taking UTF-8 when none was.
// Throws std::runtime_error for bytes that do not fit the charset or for an unsupported one; if a
// handler lets that escape, handle() answers 500.
std::string body_text(const Request& req) {
  const std::string& raw = req.body();
  auto cs = declared_charset(req);
  if (!cs || *cs == "utf-8" || *cs == "utf8") {
    if (!valid_utf8(raw)) throw std::runtime_error("request body is not valid UTF-8");
    return raw;
  }
  if (*cs == "us-ascii" || *cs == "ascii") {
    for (char c : raw)
      if (static_cast<unsigned char>(c) >= 0x80) throw std::runtime_error("request body is not valid ASCII");
    return raw;
  }
  if (*cs == "iso-8859-1" || *cs == "latin-1" || *cs == "latin1") return latin1_to_utf8(raw);
  throw std::runtime_error("unsupported charset: " + *cs);
}

std::optional<std::string> request_path(const Request& req) {
  std::string_view target = req.target();
  // The query is cut off before decoding, so an encoded %3F stays part of the path.
  auto q = target.find_first_of("?#");
  if (q != std::string_view::npos) target = target.substr(0, q);
  // Targets not in path form, such as the asterisk of OPTIONS, yield nullopt, which handle()
  // answers with 404.
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    // Decodes once only: %2541 becomes %41 and stays so. A truncated or non-hex escape, or an
    // encoded NUL, rejects the whole path; a plus sign is kept as it is.
    if (c == '%') {
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = hex_value(target[i + 1]), lo = hex_value(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char d = static_cast<char>(hi * 16 + lo);
      if (d == '\0') return std::nullopt;
      out.push_back(d);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns the resolved path, or nullopt when it leaves the root or cannot be resolved. The file
// need not exist, since weakly_canonical accepts a missing tail; file_reply then reports it as not
// found.
std::optional<fs::path> resolve_static(const fs::path& root, const std::string& rel_path) {
  if (rel_path.find('\0') != std::string::npos || rel_path.find('\\') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Strips a leading slash: joining an absolute path with operator/ would discard the root.
  fs::path rel = fs::path(rel_path).relative_path();
  // Resolve every "..", "." and link; the result must still lie under the root.
  fs::path target = fs::weakly_canonical(canon_root / rel, ec);
  if (ec) return std::nullopt;
  auto r = canon_root.begin(), t = target.begin();
  for (; r != canon_root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return std::nullopt;
  }
  return target;
}

// The path is compared exactly with the decoded request path, and handle() takes the first fitting
// route, so registration order matters. A GET route also serves HEAD.
void Router::add_route(bhttp::verb method, std::string path, Handler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
}

// A later call replaces the earlier prefix and root. Without a root the prefix stays claimed: GET
// there gives 404 and other methods 405, unless a route matches.
void Router::add_static(std::string prefix, std::optional<fs::path> root) {
  static_prefix_ = std::move(prefix);
  static_root_ = std::move(root);
}

void Router::set_cors(CorsPolicy policy) { cors_ = std::move(policy); }

std::vector<std::string> loopback_hosts(std::uint16_t port) {
  std::vector<std::string> hosts;
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    hosts.push_back(std::string(name) + ":" + std::to_string(port));
    // Clients leave the default port out of the Host header, so port 80 needs the bare names as
    // well: six entries instead of three.
    if (port == 80) hosts.push_back(name);
  }
  return hosts;
}

// Lower-cased here once because host_admitted lowers the incoming header before comparing. An
// empty list refuses every request, while never setting one admits any host.
void Router::set_allowed_hosts(std::vector<std::string> hosts) {
  for (auto& h : hosts) boost::algorithm::to_lower(h);
  allowed_hosts_ = std::move(hosts);
}

bool Router::host_admitted(const Request& req) const {
  if (!allowed_hosts_) return true;
  // Exactly one Host header; a request without one, or with two, names no host of ours.
  if (req.count(bhttp::field::host) != 1) return false;
  std::string host(req[bhttp::field::host]);
  boost::algorithm::to_lower(host);
  for (auto& h : *allowed_hosts_)
    if (h == host) return true;
  return false;
}

// The match is exact, including case, scheme and port. Without a CORS policy no origin is
// admitted.
bool Router::origin_admitted(const std::string& origin) const {
  if (!cors_) return false;
  for (auto& o : cors_->allowed_origins)
    if (o == origin) return true;
  return false;
}

Response Router::preflight(const Request& req) const {
  auto origin_it = req.find(bhttp::field::origin);
  auto method_it = req.find(bhttp::field::access_control_request_method);
  if (origin_it == req.end() || method_it == req.end())
    return text_reply(bhttp::status::forbidden, "CORS preflight request failed: origin or request method not given");
  std::string origin(origin_it->value());
  if (!origin_admitted(origin))
    return text_reply(bhttp::status::forbidden, "CORS preflight request failed: origin '" + origin + "' is not allowed");
  Response res{bhttp::status::ok, 11};
  // Echoes the one origin rather than a wildcard, which browsers refuse together with credentials.
  // The reply therefore differs by origin, and Vary tells caches so.
  res.set(bhttp::field::access_control_allow_origin, origin);
  res.set(bhttp::field::access_control_allow_credentials, "true");
  res.set(bhttp::field::access_control_allow_methods, method_it->value());
  if (auto h = req.find(bhttp::field::access_control_request_headers); h != req.end())
    res.set(bhttp::field::access_control_allow_headers, h->value());
  res.set(bhttp::field::vary, "Origin");
  res.prepare_payload();
  return res;
}

void Router::add_cors_headers(const Request& req, Response& res) const {
  auto origin_it = req.find(bhttp::field::origin);
  if (origin_it == req.end()) return;
  std::string origin(origin_it->value());
  if (!origin_admitted(origin)) return;
  // Collected before the CORS headers are set, so that the list names only what the reply already
  // carried.
  std::string exposed;
  for (auto& f : res) {
    if (simple_response_header(f.name_string())) continue;
    if (!exposed.empty()) exposed += ",";
    exposed += std::string(f.name_string());
  }
  res.set(bhttp::field::access_control_allow_origin, origin);
  res.set(bhttp::field::access_control_allow_credentials, "true");
  if (!exposed.empty()) res.set(bhttp::field::access_control_expose_headers, exposed);
  res.set(bhttp::field::vary, "Origin");
}

// Expects a path that starts with the static prefix, which handle() has checked. A directory, the
// root itself included, gets 403, as there is no index page or listing.
Response Router::serve_static(const Request& req, const std::string& path) const {
  if (!static_root_) return text_reply(bhttp::status::not_found, "404: Not Found");
  std::string rel = path.substr(static_prefix_->size());
  auto file = resolve_static(*static_root_, rel);
  if (!file) return text_reply(bhttp::status::not_found, "404: Not Found");
  std::error_code ec;
  if (fs::is_directory(*file, ec)) return text_reply(bhttp::status::forbidden, "403: Forbidden");
  auto res = file_reply(*file);
  if (res.result() == bhttp::status::not_found) res = text_reply(bhttp::status::not_found, "404: Not Found");
  return res;
}

// The Host check outranks everything else, so a request for an unknown host learns nothing about
// paths or routes. A route wins over a static file on the same path.
boost::asio::awaitable<Response> Router::handle(const Request& req) const {
  const bhttp::verb method = req.method();
  Response res;
  auto path = request_path(req);
  if (!host_admitted(req)) {
    res = text_reply(bhttp::status::forbidden, "403: Forbidden (unknown Host)");
  } else if (!path) {
    res = text_reply(bhttp::status::not_found, "404: Not Found");
  } else if (method == bhttp::verb::options && cors_) {
    res = preflight(req);
  } else {
    const bool get_like = method == bhttp::verb::get || method == bhttp::verb::head;
    const Route* match = nullptr;
    bool path_claimed = false;
    for (auto& r : routes_) {
      if (r.path != *path) continue;
      path_claimed = true;
      if (r.method == method || (method == bhttp::verb::head && r.method == bhttp::verb::get)) {
        match = &r;
        break;
      }
    }
    const bool static_claims = static_prefix_ && path->rfind(*static_prefix_, 0) == 0;
    if (match) {
      std::optional<std::string> origin;
      if (auto it = req.find(bhttp::field::origin); it != req.end()) origin = std::string(it->value());
      // Browsers send some cross-origin POSTs without a preflight, so the refusal has to come
      // before the handler runs. A POST without an Origin header passes.
      if (method == bhttp::verb::post && origin && !origin_admitted(*origin)) {
        res = text_reply(bhttp::status::forbidden, "403: Forbidden (cross-origin request refused)");
      } else {
        std::string failure;
        bool failed = false;
        try {
          res = co_await match->handler(req);
        } catch (const std::exception& e) {
          failed = true;
          failure = exception_text(e);
        } catch (...) {
          failed = true;
          failure = "unknown failure";
        }
        // The details go to the log only; the client gets a fixed text.
        if (failed) {
          logging::get(logging::kServer)->error("Error handling request {} {}: {}", log_safe(req.method_string()),
                                                log_safe(*path), log_safe(failure, 300));
          res = text_reply(bhttp::status::internal_server_error, "500 Internal Server Error");
        }
      }
    } else if (get_like && static_claims) {
      // Also reached when a route claims the path for other methods only, so a GET can still find
      // a file there.
      res = serve_static(req, *path);
    } else if (path_claimed || static_claims) {
      res = text_reply(bhttp::status::method_not_allowed, "405: Method Not Allowed");
      // Each method once: several routes on a path, a GET route's HEAD and the static route's
      // GET and HEAD may name the same one.
      std::vector<bhttp::verb> allowed;
      auto allow_method = [&](bhttp::verb m) {
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
      };
      // For a path with a GET and then a POST route, a DELETE is answered with Allow:
      // GET,HEAD,POST.
      for (auto& r : routes_) {
        if (r.path != *path) continue;
        allow_method(r.method);
        if (r.method == bhttp::verb::get) allow_method(bhttp::verb::head);
      }
      if (static_claims) {
        allow_method(bhttp::verb::get);
        allow_method(bhttp::verb::head);
      }
      std::string allow;
      for (auto m : allowed) allow += (allow.empty() ? "" : ",") + std::string(bhttp::to_string(m));
      res.set(bhttp::field::allow, allow);
    } else {
      res = text_reply(bhttp::status::not_found, "404: Not Found");
    }
  }
  // Applied to error replies too, so that a script from an admitted origin can read them.
  add_cors_headers(req, res);
  // HEAD reports the length the body would have had, so the size is taken before clearing and set
  // by hand afterwards.
  if (method == bhttp::verb::head) {
    auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  co_return res;
}

}  // namespace velmora::http
