// The worker pool: exact coverage of the items, a calling thread that only waits, concurrent jobs,
// the worker count setting and the fork handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "distance.hpp"
#include "error.hpp"
#include "matrix_access.hpp"
#include "pool.hpp"

namespace kavrine {
namespace {

struct CoverageCase {
  std::uint64_t workers;
  std::uint64_t count;
  std::uint64_t grain;
};

class PoolCoverageTest : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(PoolCoverageTest, EveryItemOnceInContiguousRangesOffTheCallingThread) {
  const CoverageCase& c = GetParam();
  WorkerPool pool(c.workers);
  ASSERT_EQ(pool.size(), c.workers);
  std::vector<std::atomic<int>> hits(c.count);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::uint64_t largest_range = 0;
  pool.run(c.count, c.grain, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    largest_range = std::max(largest_range, end - begin);
  });
  for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
  EXPECT_LE(largest_range, c.grain);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);  // the caller only waits
  EXPECT_LE(threads.size(), c.workers);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolCoverageTest,
                         ::testing::Values(CoverageCase{1, 0, 1}, CoverageCase{1, 1, 1},
                                           CoverageCase{1, 1000, 7}, CoverageCase{2, 1, 5},
                                           CoverageCase{2, 1001, 10}, CoverageCase{2, 1000, 5000},
                                           CoverageCase{3, 12345, 1}, CoverageCase{3, 99, 33},
                                           CoverageCase{8, 100000, 64}));

TEST(PoolTest, AllWorkersTakePart) {
  WorkerPool pool(3);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> arrived{0};
  // Each of the three ranges waits until all three are running, so three workers must hold them.
  pool.run(3, 1, [&](std::uint64_t, std::uint64_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 3) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads.size(), 3u);
}

TEST(PoolTest, AnExceptionReachesTheCallerAfterAllRanges) {
  WorkerPool pool(2);
  std::atomic<std::uint64_t> done{0};
  EXPECT_THAT(
      [&] {
        pool.run(100, 1, [&](std::uint64_t begin, std::uint64_t) {
          done.fetch_add(1);
          if (begin == 37) throw std::runtime_error("range 37");
        });
      },
      ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("range 37")));
  EXPECT_EQ(done.load(), 100u);
  // The pool stays usable.
  std::atomic<std::uint64_t> sum{0};
  pool.run(10, 3, [&](std::uint64_t begin, std::uint64_t end) { sum.fetch_add(end - begin); });
  EXPECT_EQ(sum.load(), 10u);
}

struct CapCase {
  std::uint64_t workers;
  std::uint64_t max_workers;
  std::uint64_t expected;  // ranges of the job running at once at the peak
};

class PoolCapTest : public ::testing::TestWithParam<CapCase> {};

// Each range waits a little while counting the ranges of its job in flight: the peak is the cap
// (or the pool's size), and every item is still computed once.
TEST_P(PoolCapTest, ACallRunsOnAtMostItsCap) {
  const CapCase& c = GetParam();
  WorkerPool pool(c.workers);
  std::atomic<std::uint64_t> in_flight{0}, peak{0}, items{0};
  pool.run(
      64, 1,
      [&](std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t now = in_flight.fetch_add(1) + 1;
        std::uint64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        items.fetch_add(end - begin);
        in_flight.fetch_sub(1);
      },
      c.max_workers);
  EXPECT_EQ(items.load(), 64u);
  EXPECT_LE(peak.load(), c.expected);
  if (c.expected == 1) {
    EXPECT_EQ(peak.load(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PoolCapTest,
                         ::testing::Values(CapCase{4, 1, 1}, CapCase{4, 2, 2}, CapCase{4, 4, 4},
                                           CapCase{2, 1000, 2}, CapCase{3, 0, 1}));

// A job at its cap lets a second caller's job use the free workers meanwhile.
TEST(PoolTest, ACappedJobLeavesTheOtherWorkersToOtherCalls) {
  WorkerPool pool(2);
  std::atomic<bool> second_done{false};
  std::atomic<bool> second_ran_meanwhile{false};
  std::thread second;
  pool.run(
      1, 1,
      [&](std::uint64_t, std::uint64_t) {
        // The one range of the capped job holds a worker until the second job has run on the other.
        second = std::thread([&] {
          pool.run(
              4, 1, [&](std::uint64_t, std::uint64_t) {}, 1);
          second_done.store(true);
        });
        for (int i = 0; i < 5000 && !second_done.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        second_ran_meanwhile.store(second_done.load());
      },
      1);
  second.join();
  EXPECT_TRUE(second_ran_meanwhile.load());
}

TEST(PoolTest, ConcurrentJobsShareTheWorkers) {
  WorkerPool pool(2);
  constexpr int kCallers = 8;
  std::vector<std::uint64_t> totals(kCallers, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int repeat = 0; repeat < 20; ++repeat) {
        std::atomic<std::uint64_t> sum{0};
        const std::uint64_t count = 1000 + static_cast<std::uint64_t>(t);
        pool.run(count, 17, [&](std::uint64_t begin, std::uint64_t end) {
          for (std::uint64_t i = begin; i < end; ++i) sum.fetch_add(i);
        });
        totals[t] += sum.load() == count * (count - 1) / 2;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::uint64_t ok : totals) EXPECT_EQ(ok, 20u);
}

TEST(PoolTest, ProcessPoolIsOneObject) {
  std::vector<WorkerPool*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] { seen[t] = &WorkerPool::process_pool(); });
  }
  for (std::thread& t : threads) t.join();
  for (WorkerPool* p : seen) EXPECT_EQ(p, &WorkerPool::process_pool());
  // Its size follows the setting (the sanitizer run sets KAVRINE_NUM_THREADS=4 to get several workers).
  EXPECT_EQ(WorkerPool::process_pool().size(), configured_worker_count());
}

// Sets KAVRINE_NUM_THREADS for one scope and restores it.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) {
    if (const char* old = std::getenv("KAVRINE_NUM_THREADS")) old_ = old;
    if (value == nullptr) {
      unsetenv("KAVRINE_NUM_THREADS");
    } else {
      setenv("KAVRINE_NUM_THREADS", value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv("KAVRINE_NUM_THREADS", old_->c_str(), 1);
    } else {
      unsetenv("KAVRINE_NUM_THREADS");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct EnvCase {
  const char* value;       // nullptr: unset
  std::uint64_t expected;  // 0: the CPUs available
};

class PoolEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(PoolEnvTest, WorkerCountSetting) {
  const ScopedEnv env(GetParam().value);
  const std::uint64_t expected = GetParam().expected == 0 ? available_cpus() : GetParam().expected;
  EXPECT_EQ(configured_worker_count(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolEnvTest,
                         ::testing::Values(EnvCase{"1", 1}, EnvCase{"3", 3}, EnvCase{"017", 17},
                                           EnvCase{"64", 64}, EnvCase{nullptr, 0}, EnvCase{"", 0},
                                           EnvCase{"0", 0}, EnvCase{"-2", 0}, EnvCase{"+2", 0},
                                           EnvCase{" 2", 0}, EnvCase{"2 ", 0}, EnvCase{"2.0", 0},
                                           EnvCase{"two", 0}, EnvCase{"0x10", 0}));

TEST(PoolTest, AvailableCpusFollowsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(available_cpus(), static_cast<std::uint64_t>(CPU_COUNT(&set)));
}

// ThreadSanitizer stops a child that starts threads after a multi-threaded fork unless told not to.
bool fork_with_threads_supported() {
#if defined(__SANITIZE_THREAD__)
  const char* options = std::getenv("TSAN_OPTIONS");
  return options != nullptr && std::string(options).find("die_after_fork=0") != std::string::npos;
#else
  return true;
#endif
}

// Runs `child` in a forked process with a deadline; true when it exits with status 0.
template <class F>
bool in_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a deadlocked child is killed rather than hanging the test
    _exit(child() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PoolTest, AForkedChildBuildsAFreshPool) {
  if (!fork_with_threads_supported()) GTEST_SKIP() << "run with TSAN_OPTIONS=die_after_fork=0";
  WorkerPool& parent = WorkerPool::process_pool();
  std::atomic<std::uint64_t> sum{0};
  parent.run(100, 7, [&](std::uint64_t begin, std::uint64_t end) { sum.fetch_add(end - begin); });
  ASSERT_EQ(sum.load(), 100u);
  const WorkerPool* parent_address = &parent;
  EXPECT_TRUE(in_child([parent_address] {
    WorkerPool& pool = WorkerPool::process_pool();
    std::atomic<std::uint64_t> child_sum{0};
    pool.run(1000, 10,
             [&](std::uint64_t begin, std::uint64_t end) { child_sum.fetch_add(end - begin); });
    // The parent's pool object still exists in the child's memory but is not reused.
    return child_sum.load() == 1000 && &pool != parent_address && &WorkerPool::process_pool() == &pool;
  }));
  // The parent keeps its pool.
  EXPECT_EQ(&WorkerPool::process_pool(), parent_address);
}

TEST(PoolTest, AForkedChildComputesAMatrix) {
  if (!fork_with_threads_supported()) GTEST_SKIP() << "run with TSAN_OPTIONS=die_after_fork=0";
  std::vector<MinHashSketch> sketches(5);
  for (std::uint64_t i = 0; i < 5; ++i) sketches[i].hashes = {i, 10, 20 + i, 30};
  compute_matrix(sketches, {"a", "b", "c", "d", "e"}, DistanceMetric::Jaccard());  // starts the pool
  EXPECT_TRUE(in_child([&] {
    const DistanceMetric metric = DistanceMetric::Jaccard();
    const LabelledMatrix r = compute_matrix(sketches, {"a", "b", "c", "d", "e"}, metric);
    return test::value_at(r.matrix, 0, 1) == sketch_distance(metric, sketches[0], sketches[1]);
  }));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(PoolTest, ThreadsThatCannotStartAreAnInternalFailure) {
  // In a child whose address space cannot hold another thread stack, starting many workers fails;
  // the ones that did start are joined and the failure is reported.
  EXPECT_TRUE(in_child([] {
    // Room for the current mappings plus a few dozen thread stacks.
    unsigned long long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) return false;
    std::fclose(statm);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + (256ull << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
    try {
      WorkerPool pool(100000);
    } catch (const InternalFailure& e) {
      return std::string(e.what()).rfind("cannot start the worker pool: ", 0) == 0;
    }
    return false;
  }));
}
#endif

}  // namespace
}  // namespace kavrine
