#include "pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "error.hpp"
#include "interrupt.hpp"

namespace kavrine {

// One call of `run`: the ranges still to hand out and the items done. Lives on the stack of the
// submitting thread; every field is read and written under the pool's mutex, except body and
// context, which never change.
struct WorkerPool::Job {
  RangeFn body;
  void* context;
  std::uint64_t count;  // lowered to `next` when the submitter is interrupted
  std::uint64_t grain;
  std::uint64_t max_workers;   // ranges of this job that may run at once (>= 1)
  std::uint64_t next = 0;      // first item not yet handed out
  std::uint64_t finished = 0;  // items whose range has returned
  std::uint64_t running = 0;   // ranges handed out and not yet returned
  bool done = false;
  std::exception_ptr error;
};

WorkerPool::WorkerPool(std::uint64_t workers) {
  workers = std::max<std::uint64_t>(workers, 1);
  std::string failure;
  try {
    for (std::uint64_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty() || threads_.size() != workers) {
    // Stop the workers that did start before reporting, so that nothing is left running.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    internal_failure("cannot start the worker pool: " +
                     (failure.empty() ? std::string("thread creation failed") : failure));
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool::Job* WorkerPool::next_job() {
  for (Job* job : queue_) {
    if (job->running < job->max_workers) return job;
  }
  return nullptr;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    // A job at its cap is passed over; the worker that returns one of its ranges comes back here
    // holding the mutex and takes the next range itself, so no wake-up is needed for it.
    work_ready_.wait(lock, [this, &job] {
      job = next_job();
      return job != nullptr || (stopping_ && queue_.empty());
    });
    if (job == nullptr) return;  // stopping, and no job left
    const std::uint64_t begin = job->next;
    const std::uint64_t end = begin + std::min(job->grain, job->count - begin);
    job->next = end;
    ++job->running;
    if (end == job->count)
      queue_.erase(std::find(queue_.begin(), queue_.end(), job));  // fully handed out
    lock.unlock();

    std::exception_ptr error;
    try {
      job->body(job->context, begin, end);
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    --job->running;
    if (error && !job->error) job->error = error;
    job->finished += end - begin;
    if (job->finished == job->count) {
      // The submitter re-checks `done` under the mutex, so the job outlives this notification.
      job->done = true;
      job_done_.notify_all();
    }
  }
}

void WorkerPool::run(std::uint64_t count, std::uint64_t grain, RangeFn body, void* context,
                     std::uint64_t max_workers) {
  if (count == 0) return;
  Job job{body,
          context,
          count,
          std::max<std::uint64_t>(grain, 1),
          std::max<std::uint64_t>(max_workers, 1),
          0,
          0,
          0,
          false,
          nullptr};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&job);
  work_ready_.notify_all();
  if (current_interrupt_source() != nullptr) {
    wait_interruptibly(lock, job);
  } else {
    job_done_.wait(lock, [&job] { return job.done; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

void WorkerPool::wait_interruptibly(std::unique_lock<std::mutex>& lock, Job& job) {
  const auto done = [&job] { return job.done; };
  while (!job_done_.wait_for(lock, kPollInterval, done)) {
    // The source may wait for a lock of the layer above, whose holder may be submitting a job
    // itself: never ask it while holding the pool's mutex.
    lock.unlock();
    const bool stop = interruption_requested();
    lock.lock();
    if (!stop) continue;
    // Withdraw the ranges not yet handed out: the job shrinks to what the workers already took,
    // and is done once those ranges have returned.
    if (job.next < job.count) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      job.count = job.next;
      if (job.finished == job.count) job.done = true;
    }
    job_done_.wait(lock, done);
    // Whatever the ranges ended with, the source's decision stands: it holds the reason.
    throw Interrupted();
  }
}

namespace {

// Published once per process. Never destroyed: its workers wait for jobs until the process ends.
std::atomic<WorkerPool*> g_process_pool{nullptr};

// In a child made by fork() only the forking thread exists: the parent's pool has no workers
// there. Forget it (deliberately leaked) so that the next pairwise stage builds a fresh one.
void forget_pool_in_child() { g_process_pool.store(nullptr, std::memory_order_relaxed); }

}  // namespace

WorkerPool& WorkerPool::process_pool() {
  static const int fork_handler = pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
  if (fork_handler != 0) internal_failure("cannot register the worker pool's fork handler");
  if (WorkerPool* pool = g_process_pool.load(std::memory_order_acquire)) return *pool;
  auto fresh = std::make_unique<WorkerPool>(configured_worker_count());
  WorkerPool* expected = nullptr;
  if (g_process_pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *expected;  // another thread published first; ours stops its workers here
}

std::uint64_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  // More CPUs than a cpu_set_t holds: grow the mask until the kernel accepts it.
  for (std::size_t cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= (std::size_t{1} << 22);
       cpus *= 2) {
    cpu_set_t* big = CPU_ALLOC(cpus);
    if (big == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, big);
    const bool ok = sched_getaffinity(0, bytes, big) == 0;
    const int count = ok ? CPU_COUNT_S(bytes, big) : 0;
    CPU_FREE(big);
    if (ok) return std::max(count, 1);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::uint64_t configured_worker_count() {
  if (const char* text = std::getenv("KAVRINE_NUM_THREADS")) {
    std::uint64_t value = 0;
    bool digits = *text != '\0';
    for (const char* c = text; digits && *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') {
        digits = false;
      } else {
        const std::uint64_t d = static_cast<std::uint64_t>(*c - '0');
        // A count beyond 64 bits cannot be started anyway; saturate and let the start fail.
        value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
      }
    }
    if (digits && value > 0) return value;
  }
  return available_cpus();
}

}  // namespace kavrine
