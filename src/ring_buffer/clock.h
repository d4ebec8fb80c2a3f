#pragma once
// The time source of the delay buffer: the clock that stamps and ages packets, and the timed
// wait of the dispatch threads. Injectable so that tests can drive time by hand.

#include <memory>

namespace velmora {

// A timed wait that another thread can cut short; one per dispatch thread owner.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Returns after `seconds` of this clock's time, or as soon as wake() is called. An infinite
  // (or NaN) `seconds` waits for wake() alone. A wake() that comes while nobody waits ends the
  // next wait at once.
  virtual void wait(double seconds) = 0;
  virtual void wake() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a clock that never steps back or jumps: packets are aged by differences of it.
  virtual double now() = 0;
  virtual std::unique_ptr<Waiter> make_waiter() = 0;
};

// The real clock: steady-clock seconds for now() and steady-clock timed waits. Monotonic on
// purpose: a wall-clock step (NTP, the user setting the time) would otherwise freeze the output
// for the length of a step back, or release the whole buffer at once on a step forward.
std::shared_ptr<Clock> real_clock();

}  // namespace velmora
