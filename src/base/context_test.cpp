/*
 * Exercises how the end of a context spreads to its children, how deadlines and hooks behave, and
 * the Event underneath. The context cases end one context and then look at its relatives, their
 * errors or their callbacks. The cases with a second thread use short sleeps to let the main
 * thread block first, and generous upper bounds so that a slow machine does not fail them.
 */
#include "base/context.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace tessolink::base {
namespace {
using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done().IsClosed());
  EXPECT_TRUE(grandchild.Done().IsClosed());
  // The cause travels down with the cancellation, so the grandchild reports the child's error.
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_FALSE(parent.Err());
  cancelParent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  // The grandchild has already ended, so this call must do nothing.
  cancelGrand();
}

TEST(Context, DeadlineFiresAndPropagates) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Err());
  // Waiting on the child shows that the parent's deadline reaches it, though none was given for
  // it.
  EXPECT_TRUE(child.Done().WaitFor(2s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  // A child's later deadline never outlives the parent's.
  auto [late, cancelLate] = WithTimeout(ctx, 1h);
  // ctx has already ended, so the new child is closed by the time WithTimeout returns, despite its
  // 1 h.
  EXPECT_TRUE(late.Done().IsClosed());
  cancel();
  cancelChild();
  cancelLate();
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(ctx, 10h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  c2();
}

TEST(Context, WakeHookRunsOnceAndCanBeDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> kept{0}, dropped{0};
  auto h = ctx.OnDone([&] { ++kept; });
  { auto h2 = ctx.OnDone([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  // h2 was destroyed at the end of its block, before the cancel, which removed its callback.
  EXPECT_EQ(dropped, 0);
  // Registering after the end runs at once.
  auto h3 = ctx.OnDone([&] { ++kept; });
  EXPECT_EQ(kept, 2);
}

TEST(Context, DroppedChildrenLeaveTheirParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  for (int i = 0; i < 1000; ++i) {
    // Children that are neither cancelled nor kept: each registration must go with it.
    auto [child, cancelChild] = WithCancel(parent);
    auto h = child.OnDone([&] { ++fired; });
  }
  EXPECT_EQ(parent.Done().PendingCallbacks(), 0u);
  auto [kept, cancelKept] = WithCancel(parent);
  auto h = kept.OnDone([&] { ++fired; });
  // The one registration is the link from kept to parent; h is registered with kept itself.
  EXPECT_EQ(parent.Done().PendingCallbacks(), 1u);
  cancelParent();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(Is(kept.Err(), ErrCanceled));
  cancelKept();
}

TEST(Context, WakerEndsBlockingRead) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  SetNonBlocking(r.get(), true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ContextWaker waker(ctx);
  char buf[8];
  auto start = std::chrono::steady_clock::now();
  // There is no deadline, nothing is written and w stays open, so the waker is what has to end
  // this read.
  auto res = ReadSome(r.get(), buf, sizeof buf, SteadyTime::max(), waker.fd());
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Event, RemovingACallbackWaitsForItToFinish) {
  Event e;
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto id = e.OnClose([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread closer([&] { e.Close(); });
  // Makes sure the callback is already running, so RemoveCallback cannot simply take it off the
  // list.
  started.wait();
  e.RemoveCallback(id);
  // The callback uses locals by reference, so RemoveCallback must not return before it has
  // finished.
  EXPECT_TRUE(finished);
}

TEST(Event, WaitAnyReturnsClosedOne) {
  Event a, b;
  EXPECT_EQ(Event::WaitAnyFor({&a, &b}, 10ms), -1);
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Close();
  });
  // The result is the index in the list, so 1 stands for b; -1 above meant that the time ran out.
  EXPECT_EQ(Event::WaitAnyFor({&a, &b}, 5s), 1);
  EXPECT_TRUE(b.IsClosed());
  EXPECT_FALSE(b.Close());  // stays closed, second close is a no-op
  EXPECT_TRUE(b.WaitFor(0ms));
  EXPECT_FALSE(a.WaitFor(1ms));
}

}  // namespace
}  // namespace tessolink::base
