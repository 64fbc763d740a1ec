/*
 * Checks that defaults give way only to members that are present, and that decoding followed by
 * encoding keeps exactly the members that were there.
 */
#include "awg/awg.h"

#include <gtest/gtest.h>

namespace tessolink::awg {
namespace {

TEST(Resolve, DefaultsAndPresentValues) {
  Params d = Resolve(std::nullopt);
  EXPECT_EQ(std::vector<int64_t>({d.Jc, d.Jmin, d.Jmax, d.S1, d.S2}), std::vector<int64_t>({0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint32_t>({d.H1, d.H2, d.H3, d.H4}), std::vector<uint32_t>({1, 2, 3, 4}));

  // An empty block must resolve like no block.
  Params e = Resolve(ParamsDTO{});
  EXPECT_EQ(std::vector<uint32_t>({e.H1, e.H2, e.H3, e.H4}), std::vector<uint32_t>({1, 2, 3, 4}));

  ParamsDTO some;
  some.Jmax = 900;
  some.S2 = -3;
  some.H1 = 0;  // present with 0 replaces the default
  some.H4 = 4000000000u;
  Params p = Resolve(some);
  EXPECT_EQ(std::vector<int64_t>({p.Jc, p.Jmin, p.Jmax, p.S1, p.S2}), std::vector<int64_t>({0, 0, 900, 0, -3}));
  EXPECT_EQ(std::vector<uint32_t>({p.H1, p.H2, p.H3, p.H4}), std::vector<uint32_t>({0, 2, 3, 4000000000u}));
}

TEST(Params, DecodeEncode) {
  // Mixes name case, an unknown member, a null and a present 0. The encoded text below shows the
  // declared order and lower-case names whatever the input order was.
  auto j = base::ParseJson(R"({"H3":7,"jc":0,"unknown":"x","s1":null,"JMAX":-1})");
  ASSERT_TRUE(j.has_value());
  auto d = DecodeParams(*j);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->Jc, std::optional<int64_t>(0));
  EXPECT_EQ(d->Jmax, std::optional<int64_t>(-1));
  EXPECT_EQ(d->H3, std::optional<uint32_t>(7));
  EXPECT_FALSE(d->S1.has_value());
  EXPECT_FALSE(d->Jmin.has_value());
  EXPECT_EQ(base::DumpJson(EncodeParams(*d)), R"({"jc":0,"jmax":-1,"h3":7})");

  // 4294967296 is one above the largest 32-bit value. The last two are valid JSON but not objects.
  for (const char* bad : {R"({"h1":-1})", R"({"h1":4294967296})", R"({"jc":1.5})", R"({"s2":"3"})", "[]", "3"}) {
    auto b = base::ParseJson(bad);
    ASSERT_TRUE(b.has_value()) << bad;
    EXPECT_FALSE(DecodeParams(*b).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tessolink::awg
