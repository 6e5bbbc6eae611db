// How failures of the core become Python exceptions.
#pragma once

#include <new>
#include <string>

#include "error.hpp"
#include "python.hpp"
#include "signals.hpp"

namespace kavrine::py {

// The internal-failure exception class (derived directly from BaseException), created once.
// Returns a borrowed reference, or nullptr with an exception set.
PyObject* internal_failure_class();

// Raises the internal-failure exception with `text` as its only argument.
void raise_internal_failure(const std::string& text);

// A failure detected in the binding itself: writes the internal-failure report naming `where`
// (the core's writer, so both layers report in one form), then raises the internal-failure
// exception with `text`. Lock held.
void binding_failure(const std::string& text, SourceLocation where = SourceLocation::current());

// Raises `cls` (for example PyExc_OSError) with the outermost message of `error` alone.
void raise_error(PyObject* cls, const Error& error);

// Called after a C API call reported failure: when no exception is pending, sets SystemError
// "attempted to fetch exception but none was set".
void ensure_exception_set();

// Creating a result object (int, str, list, bytes, float, dict) failed: prints the pending Python
// error to standard error, then raises the internal failure "Python API call failed", reported at
// `where`.
void result_creation_failed(SourceLocation where = SourceLocation::current());

// The attribute `name` of `obj` as a new reference to a str, or nullptr with no exception pending
// (missing, not a str, or its lookup failed).
PyObject* str_attribute(PyObject* obj, const char* name);

// "ClassName: message" for the pending exception, which is cleared: the class name alone when the
// message is empty, "<unknown error>" when nothing can be read.
std::string render_pending_error();

// What a core computation ended with, captured without touching Python.
struct CoreFailure {
  enum class Kind { kNone, kInternal, kUnexpected, kMemory, kRange } kind = Kind::kNone;
  std::string text;
  void capture(Kind k, const char* message) noexcept;
};

// Raises the Python exception for a captured failure (lock held).
void raise_core_failure(const CoreFailure& failure);

// Runs `work()` inside try. With `release_lock` the interpreter lock is released around it and
// re-acquired on every path before anything Python happens. Returns true when `work` returned;
// otherwise the matching exception is set (internal failure, MemoryError, OverflowError).
//
// Meanwhile the interpreter's signal handlers are the work's interrupt source (signals.hpp): on
// the main thread, the core's interruption points run the handlers of signals that arrive, and
// when a handler raises (KeyboardInterrupt for Ctrl-C), the work unwinds and its exception is
// raised instead of any other outcome.
template <class F>
bool run_core(bool release_lock, F&& work) {
  PythonSignals signals(release_lock);
  if (signals.stopped()) {  // finding the main thread raised
    signals.raise_kept();
    return false;
  }
  CoreFailure failure;
  signals.release_lock();
  try {
    // Nothing to poll on a thread that never runs handlers: the work runs as it would uninstalled.
    const ScopedInterruptSource installed(signals.polls() ? &signals : nullptr);
    work();
  } catch (const InternalFailure& e) {
    failure.capture(CoreFailure::Kind::kInternal, e.what());
  } catch (const ScoreRangeError& e) {
    failure.capture(CoreFailure::Kind::kRange, e.what());
  } catch (const std::bad_alloc&) {
    failure.capture(CoreFailure::Kind::kMemory, "");
  } catch (const std::length_error&) {
    failure.capture(CoreFailure::Kind::kMemory, "");
  } catch (const std::exception& e) {  // Interrupted too: it comes with a kept exception
    failure.capture(CoreFailure::Kind::kUnexpected, e.what());
  } catch (...) {
    failure.capture(CoreFailure::Kind::kUnexpected, "");
  }
  signals.reacquire_lock();
  if (signals.stopped()) {
    signals.raise_kept();
    return false;
  }
  if (failure.kind == CoreFailure::Kind::kNone) return true;
  raise_core_failure(failure);
  return false;
}

}  // namespace kavrine::py
