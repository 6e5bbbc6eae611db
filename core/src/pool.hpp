// The worker pool of the pairwise stage: std::thread workers that compute contiguous ranges of
// one job while the submitting thread waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavrine {

class WorkerPool {
 public:
  // A range body: computes items [begin, end). Called from the workers, several ranges at once.
  using RangeFn = void (*)(void* context, std::uint64_t begin, std::uint64_t end);

  // Starts exactly `workers` threads (at least 1). When a thread cannot be started, the threads
  // already started are stopped and joined, then the internal failure "cannot start the worker
  // pool: ..." is raised.
  explicit WorkerPool(std::uint64_t workers);
  // Stops and joins the workers. No job may be running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Computes items [0, count) as contiguous ranges of at most `grain` items (grain >= 1) on the
  // workers, and blocks the calling thread, which computes nothing, until every range is done.
  // Every item is in exactly one range. At most `max_workers` (>= 1; values beyond size() mean
  // every worker) ranges of this call run at once: a caller's cap on the workers it takes, the
  // other workers stay free for other calls. Any number of threads may call this at once: their
  // jobs share the workers in submission order, a job at its cap letting the next one in. If a
  // body throws, the other ranges still run and the first exception is rethrown here.
  //
  // When the calling thread has an interrupt source installed (interrupt.hpp), it waits in slices
  // of kPollInterval and asks the source between slices, without holding the pool's mutex (the
  // source may take a lock of the layer above). When the source says stop, no further range of
  // this job is handed out, the ranges already running are waited for (the workers never see the
  // source), and `Interrupted` is thrown; then not every item has been computed. The pool stays
  // usable, and other jobs are not affected.
  void run(std::uint64_t count, std::uint64_t grain, RangeFn body, void* context,
           std::uint64_t max_workers = UINT64_MAX);

  // The same, with any callable `body(begin, end)`.
  template <class F>
  void run(std::uint64_t count, std::uint64_t grain, F&& body, std::uint64_t max_workers = UINT64_MAX) {
    run(
        count, grain,
        [](void* context, std::uint64_t begin, std::uint64_t end) {
          (*static_cast<std::remove_reference_t<F>*>(context))(begin, end);
        },
        static_cast<void*>(&body), max_workers);
  }

  // The process-wide pool, created by the first caller with configured_worker_count() workers and
  // published atomically; it then lives until the process ends. In a child process made by
  // fork(), the parent's pool is forgotten (its threads do not exist there) and the next caller
  // creates a fresh one. Thread-safe.
  static WorkerPool& process_pool();

 private:
  struct Job;
  void work();
  // The oldest queued job below its cap, or nullptr (mutex held).
  Job* next_job();
  // Waits for `job` under `lock`, asking the calling thread's interrupt source between slices;
  // on stop, withdraws the job's remaining ranges, waits for the running ones and throws
  // Interrupted.
  void wait_interruptibly(std::unique_lock<std::mutex>& lock, Job& job);

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was queued, or stopping
  std::condition_variable job_done_;    // some job finished
  std::deque<Job*> queue_;              // jobs with ranges left to hand out, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The number of workers of the process-wide pool: KAVRINE_NUM_THREADS when it holds a positive
// whole number (decimal digits only), otherwise the number of CPUs this process may run on.
std::uint64_t configured_worker_count();

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::uint64_t available_cpus();

}  // namespace kavrine
