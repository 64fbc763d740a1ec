/*
 * Runs real programs to check output, exit status, locale, literal arguments and the deadline; sh,
 * echo and sleep must be in PATH.
 */
#include "base/process.h"

#include <gtest/gtest.h>

namespace tessolink::base {
namespace {
using namespace std::chrono_literals;

TEST(Process, CollectsOutputAndStatusWithCLocale) {
  auto r = RunProcess(Context::Background(), {"sh", "-c", "echo out; echo err >&2; echo $LC_ALL; exit 3"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\nC\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // A shell would expand "$(id)" and split at ";"; here both must reach echo unchanged.
  auto r = RunProcess(Context::Background(), {"echo", "$(id)", ";", "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "$(id) ; x\n");
}

TEST(Process, MissingProgramAndCancellation) {
  EXPECT_FALSE(RunProcess(Context::Background(), {"/nonexistent/prog"}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, {"sleep", "30"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // Well under the 30 seconds of sleep, so passing shows the child was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  cancel();
}

}  // namespace
}  // namespace tessolink::base
