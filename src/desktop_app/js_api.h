#pragma once
// JsApi: the script bridge the control page sees as `window.velmora`.

#include <nlohmann/json.hpp>

#include <string>

namespace velmora::desktop {

class DesktopApp;

class JsApi {
 public:
  explicit JsApi(DesktopApp& app) : app_(app) {}

  // Whether the start-with-session entry exists; false (logged) when that cannot be told.
  bool get_startup_enabled();
  void set_startup_enabled(bool enabled);
  void request_quit();

  // One call from the page: the method's JSON result; throws for an unknown method or bad arguments.
  nlohmann::json call(const std::string& method, const nlohmann::json& args);

 private:
  DesktopApp& app_;
};

}  // namespace velmora::desktop
