// An owner's liveness: callbacks bound through it do nothing once the owner is
// gone (or has ended it early), so a late time-out, answer or socket event
// never reaches a destroyed object. One thread: bind, call and end on the
// loop thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace mynet {

// A callback that runs fn only while its owner lives. A call after that runs
// nothing and returns a value-initialised result (false, 0, empty).
template <class F>
class OwnedCallback {
 public:
  OwnedCallback(std::weak_ptr<void> owner, F fn) : owner_(std::move(owner)), fn_(std::move(fn)) {}

  template <class... Args>
  auto operator()(Args&&... args) -> decltype(std::declval<F&>()(std::forward<Args>(args)...)) {
    using Result = decltype(std::declval<F&>()(std::forward<Args>(args)...));
    if (owner_.expired()) return Result();
    return fn_(std::forward<Args>(args)...);
  }

 private:
  std::weak_ptr<void> owner_;
  F fn_;
};

// Held by the owner as a member; the owner's destruction ends it.
class Liveness {
 public:
  Liveness() : token_(std::make_shared<char>(0)) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // fn, to run only while this Liveness lasts.
  template <class F>
  OwnedCallback<std::decay_t<F>> bind(F&& fn) const {
    return OwnedCallback<std::decay_t<F>>(token_, std::forward<F>(fn));
  }

  // Every callback bound so far does nothing from now on (for a destructor
  // that must silence them before it tears its members down).
  void end() { token_.reset(); }

  // For code that checks liveness itself, e.g. after a call that may destroy the owner.
  std::weak_ptr<void> watch() const { return token_; }

 private:
  std::shared_ptr<char> token_;
};

}  // namespace mynet
