// Cooperative interruption: when interruption points poll their source, how the pool's submitter
// withdraws an interrupted job, and every long loop of the core ending with Interrupted when its
// source says stop, or giving exactly the result of an uninterrupted run when it does not.
#include "interrupt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alignment.hpp"
#include "alignment_configs.hpp"
#include "distance.hpp"
#include "kmer.hpp"
#include "matrix.hpp"
#include "matrix_access.hpp"
#include "pool.hpp"
#include "profile.hpp"
#include "sketch.hpp"

namespace kavrine {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A source for tests: answers `stop` (which any thread may set), counts its polls and remembers
// which threads polled.
class FakeSource final : public InterruptSource {
 public:
  explicit FakeSource(bool stop = false) : stop_(stop) {}

  bool poll() noexcept override {
    polls_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::find(threads_.begin(), threads_.end(), std::this_thread::get_id()) == threads_.end()) {
        threads_.push_back(std::this_thread::get_id());
      }
    }
    if (on_poll) on_poll();
    return stop_.load();
  }

  void stop() { stop_.store(true); }
  int polls() const { return polls_.load(); }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  std::function<void()> on_poll;  // runs inside each poll, on the polling thread

 private:
  std::atomic<bool> stop_;
  std::atomic<int> polls_{0};
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// Lets the next interruption point whose countdown runs out poll at once, instead of one
// interval after the source was installed: a test then needs no work lasting kPollInterval.
void poll_at_next_point() { detail::interrupt_state().last_poll = Clock::time_point{}; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Interruption points and their source

TEST(InterruptionPoint, PollsOnlyOnceTheCountdownRunsOutAndTheIntervalHasPassed) {
  FakeSource source(/*stop=*/true);
  const ScopedInterruptSource installed(&source);
  // A full countdown reads the clock, but the source was installed just now: no poll.
  EXPECT_NO_THROW(interruption_point(kPollUnits));
  EXPECT_EQ(source.polls(), 0);
  poll_at_next_point();
  EXPECT_NO_THROW(interruption_point(kPollUnits - 1));  // one unit short of the countdown
  EXPECT_EQ(source.polls(), 0);
  EXPECT_THROW(interruption_point(1), Interrupted);
  EXPECT_EQ(source.polls(), 1);
}

TEST(InterruptionPoint, FirstPollComesOneIntervalAfterInstalling) {
  FakeSource source(/*stop=*/true);
  const ScopedInterruptSource installed(&source);
  const Clock::time_point start = Clock::now();
  std::int64_t calls = 0;
  EXPECT_THROW(
      for (;;) {
        interruption_point(kPollUnits);
        ++calls;
      },
      Interrupted);
  EXPECT_GE(Clock::now() - start, kPollInterval);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(source.polls(), 1);
  EXPECT_GT(calls, 0);
}

TEST(InterruptionPoint, WithoutASourceNothingIsAskedAndNothingThrows) {
  ASSERT_EQ(current_interrupt_source(), nullptr);
  EXPECT_FALSE(interruption_requested());
  poll_at_next_point();
  for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(interruption_point(kPollUnits));
}

TEST(InterruptionPoint, ScopedSourcesNestAndRestoreThePreviousOne) {
  FakeSource outer, inner;
  {
    const ScopedInterruptSource a(&outer);
    EXPECT_EQ(current_interrupt_source(), &outer);
    {
      const ScopedInterruptSource b(&inner);
      EXPECT_EQ(current_interrupt_source(), &inner);
    }
    EXPECT_EQ(current_interrupt_source(), &outer);
    {
      const ScopedInterruptSource none(nullptr);  // keeps the source in force
      EXPECT_EQ(current_interrupt_source(), &outer);
    }
    EXPECT_EQ(current_interrupt_source(), &outer);
  }
  EXPECT_EQ(current_interrupt_source(), nullptr);
}

TEST(InterruptionPoint, RequestedAsksTheSourceAtOnce) {
  FakeSource source;
  const ScopedInterruptSource installed(&source);
  EXPECT_FALSE(interruption_requested());
  EXPECT_EQ(source.polls(), 1);
  source.stop();
  EXPECT_TRUE(interruption_requested());
  EXPECT_EQ(source.polls(), 2);
}

TEST(InterruptionPoint, OtherThreadsDoNotSeeThisThreadsSource) {
  FakeSource source(/*stop=*/true);
  const ScopedInterruptSource installed(&source);
  InterruptSource* seen = &source;
  bool threw = false;
  std::thread other([&] {
    seen = current_interrupt_source();
    poll_at_next_point();
    try {
      for (int i = 0; i < 4; ++i) interruption_point(kPollUnits);
    } catch (const Interrupted&) {
      threw = true;
    }
  });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_FALSE(threw);
  EXPECT_EQ(source.polls(), 0);
}

TEST(InterruptionBatch, PassesTheSumOfSmallStepsOn) {
  FakeSource source(/*stop=*/true);
  const ScopedInterruptSource installed(&source);
  poll_at_next_point();
  InterruptionBatch batch;
  for (std::int64_t i = 0; i + 3 < kPollUnits; i += 3) batch.add(3);
  EXPECT_EQ(source.polls(), 0);
  EXPECT_THROW(batch.add(3), Interrupted);
  EXPECT_EQ(source.polls(), 1);
}

// ---------------------------------------------------------------------------------------------
// The pool: an interrupted submitter

// A job of `count` one-item ranges, each taking about `range_time`, that records how many ranges
// started and how many are running.
struct SlowJob {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> running{0};
  std::atomic<std::uint64_t> finished{0};
  milliseconds range_time{1};

  void operator()(std::uint64_t, std::uint64_t) {
    started.fetch_add(1);
    running.fetch_add(1);
    std::this_thread::sleep_for(range_time);
    running.fetch_sub(1);
    finished.fetch_add(1);
  }
};

TEST(InterruptPoolTest, StopWithdrawsTheRestAfterTheRunningRangesReturn) {
  WorkerPool pool(2);
  SlowJob job;
  constexpr std::uint64_t kCount = 20000;  // 10 s of ranges on two workers
  const Clock::time_point start = Clock::now();
  {
    FakeSource source;
    const ScopedInterruptSource installed(&source);
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(60));
      source.stop();
    });
    EXPECT_THROW(pool.run(kCount, 1, [&](std::uint64_t b, std::uint64_t e) { job(b, e); }), Interrupted);
    stopper.join();
    // Polled between slices of waiting, on the submitting thread only.
    EXPECT_GE(source.polls(), 1);
    EXPECT_THAT(source.threads(), ::testing::ElementsAre(std::this_thread::get_id()));
  }
  EXPECT_LT(seconds_since(start), 2.0);
  // Nothing of the job is running once run() has thrown, and nothing starts later.
  EXPECT_EQ(job.running.load(), 0u);
  const std::uint64_t started = job.started.load();
  EXPECT_EQ(job.finished.load(), started);
  EXPECT_GT(started, 0u);
  EXPECT_LT(started, kCount);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(job.started.load(), started);

  // The pool stays usable: a new job covers all of its items.
  std::vector<std::atomic<int>> hits(1000);
  pool.run(hits.size(), 7, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
}

TEST(InterruptPoolTest, StopAfterEveryRangeWasHandedOutWaitsForThemAll) {
  WorkerPool pool(2);
  SlowJob job;
  job.range_time = milliseconds(150);
  FakeSource source(/*stop=*/true);
  // The stop is answered only once both workers hold their range: on a loaded machine a worker
  // may take longer than a poll interval to wake, and its range would be withdrawn instead.
  source.on_poll = [&] {
    while (job.started.load() < 2) std::this_thread::sleep_for(milliseconds(1));
  };
  const ScopedInterruptSource installed(&source);
  const Clock::time_point start = Clock::now();
  EXPECT_THROW(pool.run(2, 1, [&](std::uint64_t b, std::uint64_t e) { job(b, e); }), Interrupted);
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  EXPECT_EQ(job.finished.load(), 2u);
  EXPECT_EQ(source.polls(), 1);
}

TEST(InterruptPoolTest, TheStopOutranksAnExceptionOfARange) {
  WorkerPool pool(2);
  FakeSource source(/*stop=*/true);
  const ScopedInterruptSource installed(&source);
  EXPECT_THROW(pool.run(2000, 1,
                        [](std::uint64_t begin, std::uint64_t) {
                          if (begin == 0) throw std::runtime_error("range 0");
                          std::this_thread::sleep_for(milliseconds(1));
                        }),
               Interrupted);
}

TEST(InterruptPoolTest, ThePollHoldsNoLockOfThePool) {
  // The binding's source takes the interpreter lock, whose holder may be submitting a job to the
  // same pool: a poll that submits a job itself must not deadlock.
  WorkerPool pool(2);
  SlowJob job;
  FakeSource source;
  std::atomic<int> nested_jobs{0};
  std::atomic<bool> inside{false};
  source.on_poll = [&] {
    if (inside.exchange(true)) return;  // the nested job's own wait polls too
    std::atomic<std::uint64_t> sum{0};
    pool.run(100, 10, [&](std::uint64_t b, std::uint64_t e) { sum.fetch_add(e - b); });
    if (sum.load() == 100) nested_jobs.fetch_add(1);
    inside.store(false);
  };
  const ScopedInterruptSource installed(&source);
  pool.run(100, 1, [&](std::uint64_t b, std::uint64_t e) { job(b, e); });  // about 50 ms
  EXPECT_EQ(job.finished.load(), 100u);
  EXPECT_GE(nested_jobs.load(), 1);
}

TEST(InterruptPoolTest, OnlyTheInterruptedSubmittersJobStops) {
  WorkerPool pool(2);
  SlowJob interrupted, other;
  std::atomic<bool> other_done{false};
  std::thread other_caller([&] {
    pool.run(200, 1, [&](std::uint64_t b, std::uint64_t e) { other(b, e); });
    other_done.store(true);
  });
  {
    FakeSource source(/*stop=*/true);
    const ScopedInterruptSource installed(&source);
    EXPECT_THROW(pool.run(20000, 1, [&](std::uint64_t b, std::uint64_t e) { interrupted(b, e); }),
                 Interrupted);
  }
  other_caller.join();
  EXPECT_TRUE(other_done.load());
  EXPECT_EQ(other.finished.load(), 200u);
  EXPECT_LT(interrupted.started.load(), 20000u);
}

// ---------------------------------------------------------------------------------------------
// The long loops of the core

std::string random_bases(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

std::string fingerprint(const AlignmentResult& r) {
  return std::to_string(r.score) + "|" + r.query_aligned + "|" + r.target_aligned + "|" +
         std::to_string(r.query_start) + "|" + std::to_string(r.target_start) + "|" +
         std::to_string(std::bit_cast<std::uint64_t>(r.identity));
}

template <class T>
std::string bytes_of(const T* data, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(data), count * sizeof(T));
}

std::string fingerprint(const KmerCounts& c) {
  return bytes_of(c.codes().data(), c.size()) + bytes_of(c.counts().data(), c.size());
}

// One long loop of the core, run with whatever source the thread has; returns its result as
// bytes.
struct LongLoop {
  std::string name;
  std::function<std::string()> run;
};

void PrintTo(const LongLoop& loop, std::ostream* os) { *os << loop.name; }

std::vector<LongLoop> long_loops() {
  std::mt19937_64 rng(42);
  const std::string query = random_bases(rng, 900), target = random_bases(rng, 1100);
  auto seq = std::make_shared<const std::string>(random_bases(rng, 1 << 20));
  std::vector<LongLoop> loops;
  for (const test::NamedAlignmentConfig& c : test::forced_alignment_configs()) {
    const AlignmentConfig engine = c.config;
    loops.push_back({"align_local_" + c.name, [=] {
                       return fingerprint(align_local(query, target, AlignmentParams{}, engine));
                     }});
    loops.push_back({"align_global_" + c.name, [=] {
                       return fingerprint(align_global(query, target, AlignmentParams{}, engine));
                     }});
  }
  loops.push_back(
      {"count_kmers_sorted", [=] { return fingerprint(count_kmers(KmerEncoder(21), *seq)); }});
  loops.push_back(
      {"count_kmers_direct", [=] { return fingerprint(count_kmers(KmerEncoder(8), *seq)); }});
  auto counts = std::make_shared<const KmerCounts>(count_kmers(KmerEncoder(21), *seq));
  loops.push_back({"profile_json", [=] { return std::string(profile_json(*counts).view()); }});
  loops.push_back({"sketch", [=] {
                     const MinHashSketch s = MinHashSketcher(21, 1024, HashKeys{3, 4}).sketch(*seq);
                     return bytes_of(s.hashes.data(), s.hashes.size());
                   }});
  auto records = std::make_shared<std::vector<FastaRecord>>();
  for (int i = 0; i < 600; ++i) records->push_back({"r", random_bases(rng, 2000)});
  loops.push_back({"sketch_records", [=] {
                     std::string out;
                     for (const MinHashSketch& s :
                          MinHashSketcher(21, 1024, HashKeys{3, 4}).sketch_records(*records)) {
                       out += bytes_of(s.hashes.data(), s.hashes.size());
                     }
                     return out;
                   }});
  auto matrix = std::make_shared<CondensedMatrix>(1500);
  for (std::size_t p = 0; p < matrix->data().size(); ++p) matrix->data()[p] = static_cast<double>(p) / 7;
  loops.push_back({"write_full_matrix", [=] {
                     const std::vector<double> full = matrix->to_full_matrix();
                     return bytes_of(full.data(), full.size());
                   }});
  return loops;
}

class InterruptedLoopTest : public ::testing::TestWithParam<LongLoop> {};

TEST_P(InterruptedLoopTest, StopsWhenToldAndOtherwiseGivesTheSameResult) {
  const LongLoop& loop = GetParam();
  const std::string plain = loop.run();  // no source
  {
    FakeSource keep_going;
    const ScopedInterruptSource installed(&keep_going);
    poll_at_next_point();
    EXPECT_EQ(loop.run(), plain);
    EXPECT_GE(keep_going.polls(), 1) << "no interruption point reached the source";
  }
  FakeSource stop(/*stop=*/true);
  const ScopedInterruptSource installed(&stop);
  poll_at_next_point();
  EXPECT_THROW(loop.run(), Interrupted);
  EXPECT_EQ(stop.polls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Core, InterruptedLoopTest, ::testing::ValuesIn(long_loops()),
                         [](const ::testing::TestParamInfo<LongLoop>& param) {
                           return param.param.name;
                         });

TEST(InterruptedLoopTest, PairwiseStageStopsAndThePoolComputesTheNextMatrix) {
  // Sketches of 1024 hashes: the stage lasts far longer than one poll interval.
  std::mt19937_64 rng(7);
  std::vector<MinHashSketch> sketches(700);
  for (MinHashSketch& s : sketches) {
    for (int i = 0; i < 1024; ++i) s.hashes.push_back(rng());
    std::sort(s.hashes.begin(), s.hashes.end());
  }
  const std::vector<std::string> labels(sketches.size(), "x");
  WorkerPool pool(2);
  {
    FakeSource stop(/*stop=*/true);
    const ScopedInterruptSource installed(&stop);
    EXPECT_THROW((void)compute_matrix(sketches, labels, DistanceMetric::Jaccard(), pool), Interrupted);
  }
  const LabelledMatrix whole = compute_matrix(sketches, labels, DistanceMetric::Jaccard(), pool);
  const CondensedMatrix& m = whole.matrix;
  for (std::uint64_t i = 0; i < m.n(); i += 37) {
    for (std::uint64_t j = i + 1; j < m.n(); j += 11) {
      ASSERT_EQ(test::value_at(m, i, j),
                sketch_distance(DistanceMetric::Jaccard(), sketches[i], sketches[j]));
    }
  }
}

}  // namespace
}  // namespace kavrine
