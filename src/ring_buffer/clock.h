#pragma once
// The time source of the delay buffer: the wall clock that stamps and ages packets, and the
// timed wait of the dispatch threads. Injectable so that tests can drive time by hand.

#include <memory>

namespace velmora {

// A timed wait that another thread can cut short; one per dispatch thread owner.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Returns after `seconds` of this clock's time, or as soon as wake() is called. A wake() that
  // comes while nobody waits ends the next wait at once.
  virtual void wait(double seconds) = 0;
  virtual void wake() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in seconds since the Unix epoch.
  virtual double now() = 0;
  virtual std::unique_ptr<Waiter> make_waiter() = 0;
};

// The real clock: system_clock for now(), steady-clock timed waits.
std::shared_ptr<Clock> system_clock();

}  // namespace velmora
