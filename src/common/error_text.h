#pragma once
// The text of a caught failure, for log lines that show "{e}".

#include <exception>
#include <string>

namespace velmora {

inline std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace velmora
