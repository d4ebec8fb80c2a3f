/*
 * Gives the controller its HTTP interface and runs it until it is cancelled. init_routes binds
 * each path to a member function, and init_cors sets which origins and Host names the web app
 * accepts. The handlers read and change the controller's own members, so a new destination or key
 * is what the next relay attempt picks up, while the destination and overlay are also written to
 * the settings document. Failures inside the setters become JSON error replies. run_server ties it
 * together: HTTP first, then the controller, and after cancellation the controller stops before
 * HTTP does.
 */
#include "server/stream_controller.h"

#include "common/error_text.h"
#include "common/log_text.h"
#include "common/logging.h"
#include "common/saturating.h"
#include "server/controller_detail.h"
#include "server/http_json.h"
#include "ring_buffer/media_sync_buffer.h"
#include "rtmp_server/ingest_connection.h"
#include "rtmp_server/ingest_server.h"
#include "server/http_server.h"
#include "server/intake_rate.h"
#include "server/listen_address.h"
#include "server/settings_document.h"
#include "server/static_dir.h"
#include "server/status_math.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using json = nlohmann::ordered_json;

namespace velmora {
using namespace controller_detail;

// Turns a JSON number or boolean into whole milliseconds that are never negative. The caller must
// have ruled out other types, since get<double>() throws on them. Examples: true gives 1, -5 gives
// 0, and an unsigned value above the int64 range gives the int64 maximum, which api_delay_set then
// refuses as too large.
std::int64_t delay_from_json(const json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must come before the integer test: is_number_integer() is true for unsigned values as well,
  // and reading a huge one as int64 would wrap it to a negative number, which the clamp would turn
  // into no delay at all.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return std::max<std::int64_t>(0, value.get<std::int64_t>());
  const double d = value.get<double>();
  return d > 0 ? sat::trunc(d) : 0;  // NaN gives 0 too
}

// ---------------------------------------------------------------------------------------------
// Settings document and destination address

std::filesystem::path StreamController::get_settings_path() const { return settings::settings_path(); }

// Returns an object in every case that does not throw past std::exception: a document that cannot
// be read or has another top-level type is logged and replaced by an empty object, so callers can
// look members up without checking the type first.
json StreamController::read_settings() const {
  const auto config_path = get_settings_path();
  try {
    json doc = settings::read_document(config_path);
    if (!doc.is_object()) {
      log()->error("Failed to load server config: the document is not a JSON object");
      return json::object();
    }
    return doc;
  } catch (const std::exception& e) {
    // The reader's message quotes the document's own text.
    log()->error("Failed to load server config: {}", log_safe(e.what(), 300));
    return json::object();
  }
}

namespace {

// Saves both members of the controller; the failure's text when the document was not written.
std::optional<std::string> save_settings(const std::filesystem::path& config_path, const std::string& server,
                                         const json& overlay) {
  // Only these two members are assigned; whatever else the callback is handed in the document
  // stays as it is. Failures are logged here and also returned as text, so a caller that cannot
  // report them may ignore the result.
  try {
    auto kept = settings::update_document(config_path, [&](json& doc) {
      doc["twitch_server"] = server;
      doc["overlay"] = overlay;
    });
    if (kept)
      log()->warn("The settings document could not be used; it was replaced and the old one kept as {}",
                     kept->string());
    log()->info("Server config saved to {}", config_path.string());
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->error("Failed to save server config: {}", log_safe(e.what(), 300));
    return std::string(e.what());
  }
}

// A settings reply, with the failure of its save when there was one.
http::Response settings_reply(json body, const std::optional<std::string>& save_failure) {
  // A failed save does not turn the reply into an error: success stays true because the setting
  // already applies in memory, and saved and error tell the page it was not stored. After a good
  // save both members are absent, so a reader must not expect saved to be true.
  if (save_failure) {
    body["saved"] = false;
    body["error"] = *save_failure;
  }
  return http::json_reply(body);
}

}  // namespace

// Drops the returned failure text, which save_settings has already logged.
void StreamController::write_settings() { save_settings(get_settings_path(), destination_setting_, overlay_settings_); }

std::string StreamController::destination_url() const {
  const std::string& server = destination_setting_;
  if (server.empty()) return std::string("rtmp://") + DEFAULT_DESTINATION_HOST + "/app";
  std::string url = server.rfind("rtmp://", 0) == 0 ? server : "rtmp://" + server;
  const std::string suffix = "/app";
  if (url.size() < suffix.size() || url.compare(url.size() - suffix.size(), suffix.size(), suffix) != 0) url += suffix;
  return url;
}

// ---------------------------------------------------------------------------------------------
// HTTP application

namespace {

// Adapts a plain function to the awaitable handler type. The function runs to its end before the
// awaitable is made, so such a route has no suspension point between reading and changing the
// controller's state.
http::Handler sync_handler(std::function<http::Response(const http::Request&)> f) {
  return [f = std::move(f)](const http::Request& req) { return ready_response(f(req)); };
}

// A route that takes a JSON object: `handle` gets the parsed body. A body past the JSON bounds is
// refused with 400; any other failure (not JSON, not an object, a member of the wrong type) is
// answered with 500 and its text.
template <class Handle>
http::Response json_object_route(const http::Request& req, Handle&& handle) {
  try {
    json data = parse_json_body(req);
    if (!data.is_object()) throw std::runtime_error("request body must be a JSON object");
    return handle(data);
  } catch (const http::JsonLimitError& e) {
    return http::json_reply(error_body(e.what()), bhttp::status::bad_request);
  } catch (const std::exception& e) {
    return http::json_reply(error_body(e.what()), bhttp::status::internal_server_error);
  }
}

}  // namespace

// Needs web_app_ to exist already. The handlers capture this, so the controller must outlive any
// request the web app can still dispatch. Start and stop are registered without sync_handler
// because they have to await the controller.
void StreamController::init_routes() {
  using V = bhttp::verb;
  auto& app = *web_app_;
  app.add_route(V::post, "/api/set_delay", sync_handler([this](auto& r) { return api_delay_set(r); }));
  app.add_route(V::post, "/api/start", [this](const http::Request& r) { return api_start(r); });
  app.add_route(V::post, "/api/stop", [this](const http::Request& r) { return api_stop(r); });
  app.add_route(V::get, "/api/status", sync_handler([this](auto& r) { return api_status(r); }));
  app.add_route(V::post, "/api/skip_to_live", sync_handler([this](auto& r) { return api_skip(r); }));
  app.add_route(V::get, "/api/twitch_server", sync_handler([this](auto& r) { return api_destination_get(r); }));
  app.add_route(V::post, "/api/twitch_server", sync_handler([this](auto& r) { return api_destination_set(r); }));
  app.add_route(V::get, "/api/stream_key", sync_handler([this](auto& r) { return api_key_get(r); }));
  app.add_route(V::post, "/api/stream_key", sync_handler([this](auto& r) { return api_key_set(r); }));
  app.add_route(V::get, "/api/overlay_settings", sync_handler([this](auto& r) { return api_overlay_get(r); }));
  app.add_route(V::post, "/api/overlay_settings", sync_handler([this](auto& r) { return api_overlay_set(r); }));
  // Looked up once for the static mount, whereas serve_page looks the directory up again for each
  // of the three pages.
  auto static_dir = get_static_dir();
  app.add_route(V::get, "/", sync_handler([this](auto&) { return serve_page("index.html"); }));
  app.add_route(V::get, "/stream", sync_handler([this](auto&) { return serve_page("obs.html"); }));
  app.add_route(V::get, "/dock", sync_handler([this](auto&) { return serve_page("dock.html"); }));
  app.add_static("/", static_dir);
}

// Fills two separate lists: the origins whose pages may call the API, and the Host values a
// request may carry. Both include the port, because an origin or Host on another port is a
// different one.
void StreamController::init_cors() {
  const std::string port = std::to_string(config_.web_port);
  http::CorsPolicy policy;
  // A server on every interface is opened at a loopback address (0.0.0.0 is no page's origin).
  const std::string& host = config_.bind_host;
  policy.allowed_origins.push_back("http://" + listen_address::url_host(listen_address::reachable(host)) + ":" + port);
  if (listen_address::every_interface(host)) {
    for (const char* loopback : {"127.0.0.1", "[::1]"}) {
      const std::string origin = std::string("http://") + loopback + ":" + port;
      // The reachable address put in first may itself be one of these two, and it should not be
      // listed twice.
      if (origin != policy.allowed_origins.front()) policy.allowed_origins.push_back(origin);
    }
  }
  if (host != "localhost") policy.allowed_origins.push_back("http://localhost:" + port);
  web_app_->set_cors(std::move(policy));
  // A page whose own name re-resolves to this machine still names itself in Host: only the
  // loopback names, and the address the server is bound to when it is a single one, reach the routes.
  auto hosts = http::loopback_hosts(config_.web_port);
  const std::string& bound = config_.bind_host;
  if (!bound.empty() && bound != "0.0.0.0" && bound != "::") {
    // An IPv6 address contains colons, so a Host header puts it in brackets to set it apart from
    // the port: with port 8080, fe80::1 becomes [fe80::1]:8080. A name or IPv4 address is used as
    // it is.
    const std::string literal = bound.find(':') != std::string::npos ? "[" + bound + "]" : bound;
    hosts.push_back(literal + ":" + port);
  }
  web_app_->set_allowed_hosts(std::move(hosts));
}

// Parses the body itself instead of using json_object_route, so that text which is not JSON is
// answered with 400 rather than 500. Every check comes before change_delay, so a refused request
// leaves the delay in force untouched.
http::Response StreamController::api_delay_set(const http::Request& req) {
  try {
    const std::string text = http::body_text(req);
    std::optional<json> data;
    try {
      // An empty result means the text is not JSON, while exceeding the parser's bounds throws.
      // The inner try catches that here, before the outer handler would answer it with 500.
      data = http::parse_bounded(text);
    } catch (const http::JsonLimitError& e) {
      return http::json_reply(error_body(e.what()), bhttp::status::bad_request);
    }
    if (!data) return http::json_reply(error_body("Invalid JSON"), bhttp::status::bad_request);
    if (!data->is_object()) throw std::runtime_error("request body must be a JSON object");
    // A missing delay_ms counts as 0, so an empty object switches the delay off. It is static so
    // that the reference below can bind to it or to the member in the document without a copy.
    static const json kAbsent = 0;
    auto it = data->find("delay_ms");
    const json& value = it != data->end() ? *it : kAbsent;
    if (!value.is_number() && !value.is_boolean())
      return http::json_reply(error_body("delay_ms must be a number"), bhttp::status::bad_request);
    const std::int64_t delay = delay_from_json(value);
    // The buffer keeps the delay's worth of stream in memory.
    if (delay > kMaxDelayMs)
      return http::json_reply(error_body("delay_ms is too large: the maximum is 3600000 ms (1 hour)"),
                              bhttp::status::bad_request);
    // A delay whose worth of stream does not fit in the memory budget would never release
    // anything: the head of the queue would always be cut before it is old enough.
    if (auto longest = longest_delay_held_ms(); longest && delay > *longest)
      return http::json_reply(error_body("At the stream's current rate memory holds at most " + delay_words(*longest) +
                                         " of delay"),
                              bhttp::status::bad_request);
    // While no encoder is connected longest_delay_held_ms() is empty, so only the one-hour limit
    // has been applied by this point. The status report gives the memory figure once a stream's
    // rate is known.
    change_delay(delay);
    return http::json_reply(json{{"success", true}, {"delay_ms", delay}, {"mode", mode_}});
  } catch (const std::exception& e) {
    log()->error("Error setting delay: {}", log_safe(exception_text(e), 300));
    return http::json_reply(error_body(exception_text(e)), bhttp::status::internal_server_error);
  }
}

// The reply waits for start() to finish, so success means the start completed and not merely that
// it was requested.
asio::awaitable<http::Response> StreamController::api_start(const http::Request&) {
  std::string failure;
  try {
    co_await start();
    co_return http::json_reply(json{{"success", true}, {"message", "Stream processing started"}});
  } catch (const std::exception& e) {
    failure = exception_text(e);
  }
  log()->error("Error starting: {}", failure);
  co_return http::json_reply(error_body(failure), bhttp::status::internal_server_error);
}

// Stops the controller only. The HttpServer is a local of run_server, which stops it separately,
// so this reply can still be delivered.
asio::awaitable<http::Response> StreamController::api_stop(const http::Request&) {
  std::string failure;
  try {
    co_await stop();
    co_return http::json_reply(json{{"success", true}, {"message", "Stream processing stopped"}});
  } catch (const std::exception& e) {
    failure = exception_text(e);
  }
  log()->error("Error stopping: {}", failure);
  co_return http::json_reply(error_body(failure), bhttp::status::internal_server_error);
}

http::Response StreamController::api_skip(const http::Request&) {
  try {
    goto_live();
    return http::json_reply(json{{"success", true}, {"message", "Skipped to live"}});
  } catch (const std::exception& e) {
    log()->error("Error skipping to live: {}", exception_text(e));
    return http::json_reply(error_body(exception_text(e)), bhttp::status::internal_server_error);
  }
}

http::Response StreamController::api_status(const http::Request&) { return http::json_reply(status_report()); }

// Gives the setting as stored, where empty means Auto; the full address in use is in the status
// report and in the reply to a change.
http::Response StreamController::api_destination_get(const http::Request&) {
  return http::json_reply(json{{"server", destination_setting_}});
}

http::Response StreamController::api_destination_set(const http::Request& req) {
  return json_object_route(req, [&](json& data) -> http::Response {
    std::string server;
    if (auto it = data.find("server"); it != data.end()) {
      if (!it->is_string()) throw std::runtime_error("server must be text");
      server = it->get<std::string>();
    }
    // Assigned before the save, so the new destination holds for this run even if writing fails. A
    // missing server member leaves the text empty and returns to Auto. An existing relay
    // connection is not touched here; the address is read at the next attempt.
    destination_setting_ = server;
    auto save_failure = save_settings(get_settings_path(), destination_setting_, overlay_settings_);
    if (!server.empty())
      log()->info("Twitch server set to: {}", log_safe(server));
    else
      log()->info("Twitch server set to Auto (using {})", DEFAULT_DESTINATION_HOST);
    return settings_reply(json{{"success", true}, {"server", destination_setting_}, {"effective_server", destination_url()}},
                          save_failure);
  });
}

http::Response StreamController::api_key_get(const http::Request&) {
  return http::json_reply(json{{"stream_key_masked", mask_key(stream_key_)}, {"has_key", !stream_key_.empty()}});
}

http::Response StreamController::api_key_set(const http::Request& req) {
  return json_object_route(req, [&](json& data) -> http::Response {
    std::string key;
    if (auto it = data.find("stream_key"); it != data.end()) {
      if (!it->is_string()) throw std::runtime_error("stream_key must be text");
      key = it->get<std::string>();
    }
    // Kept in memory only, as save_settings does not write it, and replaced when the encoder
    // delivers its own key. No connection is started here, but a running reconnection reads it at
    // its next attempt; with an empty key that attempt fails without connecting. The log says only
    // whether a key was set, not its text.
    stream_key_ = key;
    log()->info("Stream key {}", key.empty() ? "cleared" : "set");
    return http::json_reply(json{{"success", true}, {"has_key", !key.empty()}});
  });
}

http::Response StreamController::api_overlay_get(const http::Request&) { return http::json_reply(overlay_settings_); }

http::Response StreamController::api_overlay_set(const http::Request& req) {
  return json_object_route(req, [&](json& data) -> http::Response {
    // Both values are checked before either is stored, so a refusal changes nothing.
    for (const char* name : {"position", "size"}) {
      if (auto it = data.find(name); it != data.end()) {
        if (auto reason = overlay_value_problem(name, *it))
          return http::json_reply(error_body(*reason), bhttp::status::bad_request);
      }
    }
    // Moving out of the body is fine because nothing reads it afterwards. A member that is absent
    // keeps its stored value, and other names in the body are ignored.
    if (auto it = data.find("position"); it != data.end()) overlay_settings_["position"] = std::move(*it);
    if (auto it = data.find("size"); it != data.end()) overlay_settings_["size"] = std::move(*it);
    auto save_failure = save_settings(get_settings_path(), destination_setting_, overlay_settings_);
    log()->info("Overlay settings saved: {}", log_safe(overlay_settings_.dump(), 300));
    return settings_reply(json{{"success", true}, {"settings", overlay_settings_}}, save_failure);
  });
}

// The file name comes from the literals in init_routes, not from the request. Without a static
// directory the answer is an empty 404.
http::Response StreamController::serve_page(const char* file) {
  auto dir = get_static_dir();
  if (!dir) return http::text_reply(bhttp::status::not_found, "");
  return http::file_reply(*dir / file);
}

// ---------------------------------------------------------------------------------------------
// Serving

asio::awaitable<void> run_server(StreamController& controller, std::function<void()> on_serving) {
  // The HTTP server listens before the controller starts, so a listen that throws ends the run
  // with no stream processing begun. on_serving may be empty and is called only once both are up.
  auto ex = co_await asio::this_coro::executor;
  http::HttpServer server(ex, controller.web_app());
  server.listen(controller.bind_host(), controller.web_port());
  server.start();
  log()->info("HTTP server started on http://{}:{}", controller.bind_host(), controller.web_port());
  co_await controller.start();
  if (on_serving) on_serving();

  // A catch handler cannot contain co_await, so the exception is kept here and the awaited stop
  // follows after the block.
  std::exception_ptr failure;
  try {
    for (;;) {
      // The timer does no work when it expires; the loop only keeps the coroutine suspended until
      // a cancellation ends the wait, so the hour is not a limit on anything.
      asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    auto e = std::current_exception();
    // Cancellation is the ordinary way to end and is not reported; any other error is rethrown
    // after both stops.
    if (!net::is_cancellation(e)) failure = e;
  }
  // The stop below must run even though this coroutine was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await controller.stop();
  server.stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora

