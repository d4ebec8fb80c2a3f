#pragma once
// Runs a callable when the scope ends, however it ends (return, exception, coroutine unwinding):
// for flags and counts that must be put back on every path out.

#include <utility>

namespace velmora {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace velmora
