/*
 * Dispatches page calls by method name to the application object, checking JSON arguments first
 * and answering JSON null where an action has no result.
 */
#include "desktop_app/js_api.h"

#include "common/log_text.h"
#include "common/logging.h"
#include "desktop_app/desktop_app.h"

#include <stdexcept>

namespace velmora::desktop {

bool JsApi::get_startup_enabled() {
  try {
    return app_.autostart().exists();
  } catch (const std::exception& e) {
    logging::get(logging::kMain)->error("Startup check failed: {}", log_safe(e.what(), 300));
    return false;
  }
}

void JsApi::set_startup_enabled(bool enabled) { app_.set_startup_enabled(enabled); }

void JsApi::request_quit() { app_.exit_app(); }

nlohmann::json JsApi::call(const std::string& method, const nlohmann::json& args) {
  if (method == "get_startup_enabled") return get_startup_enabled();
  if (method == "set_startup_enabled") {
    // is_array() has to come first, because a bare true also reports size 1; the size test then
    // guards args[0]. So [true] passes, while true, [] and [1] throw.
    if (!args.is_array() || args.size() != 1 || !args[0].is_boolean())
      throw std::invalid_argument("set_startup_enabled takes one boolean");
    set_startup_enabled(args[0].get<bool>());
    return nullptr;
  }
  if (method == "request_quit") {
    request_quit();
    return nullptr;
  }
  throw std::invalid_argument("no such method: " + log_safe(method, 40));
}

}  // namespace velmora::desktop
