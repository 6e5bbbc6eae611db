/*
 * Keeps one interruption state per thread for the inline interruption_point to count down. The
 * slow path resets that countdown and polls the installed source at most once per kPollInterval;
 * ScopedInterruptSource swaps a source in and restores the previous one on destruction.
 */
#include "interrupt.hpp"

namespace kavrine {

namespace detail {

InterruptState& interrupt_state() noexcept {
  thread_local InterruptState state;
  return state;
}

void interruption_slow_path(InterruptState& state) {
  // Reset before any early return, so with no source the next kPollUnits units stay on the fast
  // path.
  state.countdown = kPollUnits;
  if (state.source == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - state.last_poll < kPollInterval) return;
  state.last_poll = now;
  if (state.source->poll()) throw Interrupted();
}

}  // namespace detail

ScopedInterruptSource::ScopedInterruptSource(InterruptSource* source) noexcept
    : previous_(detail::interrupt_state().source) {
  detail::InterruptState& state = detail::interrupt_state();
  if (source != nullptr) {
    state.source = source;
    // The first poll comes one interval after the call began: short calls never poll.
    state.last_poll = std::chrono::steady_clock::now();
    state.countdown = kPollUnits;
  }
}

ScopedInterruptSource::~ScopedInterruptSource() { detail::interrupt_state().source = previous_; }

bool interruption_requested() noexcept {
  InterruptSource* source = detail::interrupt_state().source;
  return source != nullptr && source->poll();
}

InterruptSource* current_interrupt_source() noexcept { return detail::interrupt_state().source; }

}  // namespace kavrine
