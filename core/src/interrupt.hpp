// Cooperative interruption of long core work.
//
// A long computation cannot see a signal itself: the handler that decides what a signal means
// lives in the layer that called the core (the Python binding runs the interpreter's handlers).
// That layer installs an `InterruptSource` for the duration of one call on the computing thread
// (`ScopedInterruptSource`); the core's long loops call `interruption_point(units)` once per block
// of work. The call is cheap (a thread-local countdown); every ~`kPollUnits` units it reads a
// monotonic clock, and when `kPollInterval` has passed since the last poll it asks the source.
// When the source says stop, `interruption_point` throws `Interrupted`, which unwinds the call and
// frees what it allocated on the way; the layer above turns it into its own error.
//
// With no source installed (core tests, benchmarks, worker threads), `interruption_point` only
// counts down and never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace kavrine {

// Thrown by `interruption_point` (and by a pool job whose submitter was interrupted) when the
// installed source asked the computation to stop. Carries nothing: the reason stays with the
// source.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// What a long computation consults. Implemented by the layer above the core.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // Returns true when the computation must stop. Called on the thread that installed the source,
  // at most about once per kPollInterval of work. May be slow (it may take a lock of the layer
  // above); must not throw.
  virtual bool poll() noexcept = 0;
};

// Time between two polls of the installed source while work goes on.
inline constexpr std::chrono::milliseconds kPollInterval{20};
// Units of work between two reads of the clock: small enough that a block of this many bytes,
// cells or values takes well under a millisecond, large enough that the clock costs nothing.
inline constexpr std::int64_t kPollUnits = std::int64_t{1} << 18;

namespace detail {
struct InterruptState {
  InterruptSource* source = nullptr;
  std::int64_t countdown = kPollUnits;
  std::chrono::steady_clock::time_point last_poll{};
};
InterruptState& interrupt_state() noexcept;
// The slow path of interruption_point: reads the clock, polls when due, throws when told to stop.
void interruption_slow_path(InterruptState& state);
}  // namespace detail

// Installs `source` on the calling thread until destroyed (the previous one is restored). A null
// source installs nothing new: the previous source stays in force.
class ScopedInterruptSource {
 public:
  explicit ScopedInterruptSource(InterruptSource* source) noexcept;
  ~ScopedInterruptSource();
  ScopedInterruptSource(const ScopedInterruptSource&) = delete;
  ScopedInterruptSource& operator=(const ScopedInterruptSource&) = delete;

 private:
  InterruptSource* previous_;
};

// Accounts `units` of work done on this thread (bytes read, cells filled, values written; any
// measure roughly proportional to time) and throws `Interrupted` when the installed source asks
// to stop. Call it between blocks of work, never while holding a resource that unwinding would
// leak.
inline void interruption_point(std::int64_t units) {
  detail::InterruptState& state = detail::interrupt_state();
  state.countdown -= units;
  if (state.countdown <= 0) detail::interruption_slow_path(state);
}

// interruption_point for loops whose steps are too small (a short row, a short anti-diagonal, a
// few values) to pay even for that call on every step: the units are summed in a local counter
// and passed on once kPollUnits have gathered. One object per loop, on the stack of its function.
class InterruptionBatch {
 public:
  void add(std::int64_t units) {
    pending_ += units;
    if (pending_ >= kPollUnits) {
      const std::int64_t done = pending_;
      pending_ = 0;
      interruption_point(done);
    }
  }

 private:
  std::int64_t pending_ = 0;
};

// Asks the installed source now, whatever the countdown (for a thread that waits instead of
// working: the submitter of a pool job). Returns true when the source says stop; never throws.
bool interruption_requested() noexcept;

// The source installed on the calling thread, or nullptr.
InterruptSource* current_interrupt_source() noexcept;

}  // namespace kavrine
