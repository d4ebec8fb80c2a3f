#pragma once
// The text of a caught failure, for log lines that show "{e}".

#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

namespace velmora {

// A failure's own message. Boost's system errors append their category, value and the library's
// source location ("[system:98 at .../reactive_socket_service.hpp:...]") to what(); that part is
// left out, keeping what the thrower put in front ("bind: ") and the system's message.
inline std::string exception_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    const std::string what = se->what();
    const std::string code_what = se->code().what();
    if (what.size() >= code_what.size() && what.compare(what.size() - code_what.size(), code_what.size(), code_what) == 0)
      return what.substr(0, what.size() - code_what.size()) + se->code().message();
    return se->code().message();
  }
  return e.what();
}

// A failure's message alone: for system errors the system's message, without what the thrower put
// in front ("connection closing: ") or after it. For texts that name the failure's kind only.
inline std::string error_message(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

inline std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return exception_text(ex);
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace velmora
