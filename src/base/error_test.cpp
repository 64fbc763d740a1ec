/*
 * These cases pin down the error value's contract: how text is composed through wrapping, and that
 * identity and category travel along the cause chain. Is never matches on text alone. The
 * file-level sentinels are the fixed identities the cases compare against.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessolink::base {
namespace {

const Error ErrA = Sentinel("a failed");
const Error ErrB = Sentinel("b failed");
// An ordinary sentinel; it acts as a category only by being passed as the second argument of
// WithCategory.
const Error CatConfig = Sentinel("config category");

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  // Wrapping success must stay success, so a caller may wrap a result without testing it first.
  EXPECT_FALSE(Wrap(e, "ctx"));
  EXPECT_FALSE(Is(e, ErrA));
}

TEST(Error, WrapChainsTextAndIdentity) {
  Error e = Wrap(Wrap(ErrA, "inner"), "outer");
  EXPECT_EQ(e.text(), "outer: inner: a failed");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Is(New("a failed"), ErrA));
}

TEST(Error, WrapAsCarriesBothIdentities) {
  Error e = WrapAs(ErrB, Wrap(ErrA, "x"));
  EXPECT_EQ(e.text(), "b failed");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_TRUE(Is(e, ErrB));
}

TEST(Error, CategoryMatchedByIs) {
  Error e = WithCategory(New("address missing"), CatConfig);
  EXPECT_EQ(e.text(), "address missing");
  EXPECT_TRUE(Is(e, CatConfig));
  EXPECT_TRUE(Is(Wrap(e, "load"), CatConfig));
  EXPECT_FALSE(Is(New("address missing"), CatConfig));
}

TEST(Error, SystemErrorsInLowerCase) {
  Error e = SysError("open /path", EACCES);
  EXPECT_EQ(e.text(), "open /path: permission denied");
  EXPECT_EQ(e.sysErrno(), EACCES);
  EXPECT_EQ(Wrap(e, "x").sysErrno(), EACCES);
  // With an empty op the ": " separator goes too.
  EXPECT_EQ(SysError("", ENOENT).text(), "no such file or directory");
}

TEST(Error, WithTextKeepsIdentity) {
  Error e = WithText(Wrap(ErrA, "ctx"), "scrubbed");
  EXPECT_EQ(e.text(), "scrubbed");
  EXPECT_TRUE(Is(e, ErrA));
}

}  // namespace
}  // namespace tessolink::base
