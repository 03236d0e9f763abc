// Runs a piece of clean-up when the scope that made it ends, by whatever path: for resources that
// have no owner type of their own.
#pragma once

#include <utility>

namespace vantorel {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace vantorel
