#include "signals.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "errors.hpp"

namespace kavrine::py {

namespace {

using Clock = std::chrono::steady_clock;

// A wait for the lock longer than this means another thread holds it, running Python code.
constexpr std::chrono::microseconds kBusyLockWait{500};
// The least time between two polls that take the lock while it is busy.
constexpr std::chrono::milliseconds kBusyLockInterval{100};

// PyThread_get_thread_ident() of the thread that runs the signal handlers, 0 while unknown.
// Written with the interpreter lock held, or in a child just made by fork(), where only the
// forking thread exists and the interpreter makes it the main thread.
std::atomic<unsigned long> g_main_thread{0};

void main_thread_in_child() {
  g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

// threading.main_thread().ident into `ident`; false with the exception set. Lock held.
bool look_up_main_thread(unsigned long& ident) {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return false;
  PyObject* main_thread = PyObject_GetAttrString(threading, "main_thread");
  Py_DECREF(threading);
  if (main_thread == nullptr) return false;
  PyObject* thread = PyObject_CallObject(main_thread, nullptr);
  Py_DECREF(main_thread);
  if (thread == nullptr) return false;
  PyObject* value = PyObject_GetAttrString(thread, "ident");
  Py_DECREF(thread);
  if (value == nullptr) return false;
  ident = PyLong_AsUnsignedLong(value);
  Py_DECREF(value);
  return !(ident == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr);
}

// The main thread's identity, found once per process (and renewed in a forked child); 0 with the
// exception set when it cannot be found. Lock held.
unsigned long main_thread() {
  unsigned long ident = g_main_thread.load(std::memory_order_relaxed);
  if (ident != 0) return ident;
  // A fork leaves only the forking thread, which the interpreter makes its main thread.
  static const int fork_handler = pthread_atfork(nullptr, nullptr, &main_thread_in_child);
  if (fork_handler != 0) {
    PyErr_SetString(PyExc_RuntimeError, "cannot register a fork handler");
    return 0;
  }
  if (!look_up_main_thread(ident)) return 0;
  g_main_thread.store(ident, std::memory_order_relaxed);
  return ident;
}

}  // namespace

PythonSignals::PythonSignals(bool releases_lock) : releases_lock_(releases_lock), polls_(true) {
  if (!releases_lock) return;  // polls call PyErr_CheckSignals directly, which is cheap anywhere
  // Settled now, while the lock is held: a thread that never runs handlers must never wait for
  // the lock before its work is done.
  const unsigned long main = main_thread();
  if (main == 0) {
    PyErr_Fetch(&type_, &value_, &traceback_);
    stopped_ = true;
    return;
  }
  polls_ = PyThread_get_thread_ident() == main;
}

PythonSignals::~PythonSignals() {
  // run_core hands the kept exception on; should it not have, drop it while the lock is held.
  if (saved_ == nullptr) {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
}

void PythonSignals::release_lock() {
  if (releases_lock_) saved_ = PyEval_SaveThread();
}

void PythonSignals::reacquire_lock() {
  if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  saved_ = nullptr;
}

bool PythonSignals::poll() noexcept {
  if (stopped_) return true;
  // A handler that calls back into the core polls this source again from inside this poll: it
  // holds the lock already, and its own calls install sources of their own.
  if (!polls_ || polling_) return false;
  const bool released = saved_ != nullptr;
  if (released) {
    const Clock::time_point asked = Clock::now();
    if (asked < next_lock_) return false;
    PyEval_RestoreThread(saved_);
    const Clock::time_point got = Clock::now();
    if (got - asked > kBusyLockWait) next_lock_ = got + kBusyLockInterval;
  }
  polling_ = true;
  if (PyErr_CheckSignals() != 0) {
    PyErr_Fetch(&type_, &value_, &traceback_);
    stopped_ = true;
  }
  if (released) saved_ = PyEval_SaveThread();
  polling_ = false;
  return stopped_;
}

void PythonSignals::raise_kept() {
  PyErr_Restore(type_, value_, traceback_);  // steals the three references
  type_ = value_ = traceback_ = nullptr;
  ensure_exception_set();
}

}  // namespace kavrine::py
