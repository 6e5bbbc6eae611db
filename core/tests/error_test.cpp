/*
 * Checks the error type and its failure helpers. Contexts stack over a root message, and the
 * outermost one is what message() shows. Result holds either a value or an Error. An internal
 * failure both throws InternalFailure and writes a one-line report naming the call site, and byte
 * counts are checked against a bound of 2^63 - 8.
 */
#include "error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(Error, ContextsAreLaidOverTheRootOutermostFirst) {
  Error e = Error("stream did not contain valid UTF-8").with_context("reading FASTA header");
  // with_context is called on an rvalue, so e is moved in and the result is assigned back.
  e = std::move(e).with_context("parsing FASTA");
  EXPECT_EQ(e.message(), "parsing FASTA");
  EXPECT_THAT(e.chain(), ElementsAre("parsing FASTA", "reading FASTA header",
                                     "stream did not contain valid UTF-8"));
}

TEST(Error, ResultHoldsEitherValueOrError) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 5);
  Result<int> bad(Error("nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

TEST(InternalFailure, CarriesTheTextAndReportsOnStandardError) {
  testing::internal::CaptureStderr();
  // The report names this test file, so the location is taken where internal_failure is called.
  EXPECT_THAT([] { internal_failure("num_hashes must be > 0"); },
              ThrowsMessage<InternalFailure>("num_hashes must be > 0"));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_THAT(report, HasSubstr("core/tests/error_test.cpp"));
  EXPECT_THAT(report, HasSubstr("num_hashes must be > 0"));
}

TEST(InternalFailure, ReportIsOneLineWithThePathRelativeToTheProjectRoot) {
  // The binding reports its own failures through the same writer.
  const SourceLocation where = SourceLocation::current();
  testing::internal::CaptureStderr();
  report_internal_failure("Python API call failed", where);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavrine: internal failure at core/tests/error_test.cpp:" + std::to_string(where.line()) +
                ":" + std::to_string(where.column()) + ": Python API call failed\n");
}

TEST(InternalFailure, CapacityBoundIsTwoToTheSixtyThreeMinusEightBytes) {
  // (2^60 - 1) * 8 = 2^63 - 8, exactly the bound; one more element gives 2^63 and throws.
  EXPECT_EQ(checked_bytes((std::uint64_t{1} << 60) - 1, 8), kMaxListBytes);
  EXPECT_THAT([] { checked_bytes(std::uint64_t{1} << 60, 8); },
              ThrowsMessage<InternalFailure>("capacity overflow"));
  // count * size wrapping around 2^64 must not slip through.
  EXPECT_THAT([] { checked_bytes(~std::uint64_t{0}, 16); },
              ThrowsMessage<InternalFailure>("capacity overflow"));
  std::vector<double> v;
  // 2^61 doubles of 8 bytes would need 2^64 bytes, past the bound, so the throw comes before any
  // reservation.
  EXPECT_THAT([&] { reserve_checked(v, std::uint64_t{1} << 61); },
              ThrowsMessage<InternalFailure>("capacity overflow"));
}

}  // namespace
}  // namespace kavrine
