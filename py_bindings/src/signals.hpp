// The interpreter's signal handlers as the core's interrupt source: a long call runs the handlers
// of the signals that arrive meanwhile, and ends with the exception a handler raises.
#pragma once

#include <chrono>

#include "interrupt.hpp"
#include "python.hpp"

namespace kavrine::py {

// One per run_core call, on the calling thread's stack; installed for the duration of the core
// work. Handlers run only on the main thread (elsewhere PyErr_CheckSignals does nothing), so only
// there does a poll take the interpreter lock; other threads never take it back before the work
// ends. Whether this is the main thread is settled with the lock held, before it is released.
//
// Taking the lock back is quick unless another thread is running Python code: then the interpreter
// hands it over only after its switch interval (5 ms by default), which every poll would add to
// the work. So once taking it has waited, polls that need the lock come at most every
// kBusyLockInterval: a signal still ends the call well within 0.2 s.
class PythonSignals final : public InterruptSource {
 public:
  // `releases_lock`: the core work runs with the interpreter lock released (release_lock() /
  // reacquire_lock() around it); otherwise the lock stays held and a poll runs the handlers
  // directly. Lock held. May run Python code once per process (finding the main thread); when
  // that raises, the exception is kept and stopped() is true from the start.
  explicit PythonSignals(bool releases_lock);
  ~PythonSignals() override;
  PythonSignals(const PythonSignals&) = delete;
  PythonSignals& operator=(const PythonSignals&) = delete;

  // Releases the interpreter lock when this source was made for lock-released work.
  void release_lock();
  // Takes the interpreter lock back (after release_lock()).
  void reacquire_lock();

  // Runs the pending signal handlers (taking the lock back for it when it is released). True
  // when a handler raised: its exception is kept, and every later poll returns true at once.
  bool poll() noexcept override;

  // Whether polls run the handlers: false on a thread other than the main one, where the lock is
  // released (this source is then not worth installing).
  bool polls() const { return polls_; }
  // Whether a handler's exception is kept.
  bool stopped() const { return stopped_; }
  // Lock held, after stopped(): sets the kept exception as the pending one (this source no
  // longer holds it).
  void raise_kept();

 private:
  bool releases_lock_;
  bool polls_;                      // main thread, or lock held: polls run the handlers
  PyThreadState* saved_ = nullptr;  // while the lock is released
  bool polling_ = false;            // inside poll(): a handler that calls back into the core
  bool stopped_ = false;
  std::chrono::steady_clock::time_point next_lock_{};  // while the lock is busy, no poll before
  PyObject* type_ = nullptr;                           // the kept exception (PyErr_Fetch), owned
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace kavrine::py
