#include "base/json.h"

#include <gtest/gtest.h>

namespace tessolink::base {
namespace {

TEST(Json, WriteEscapesAndReplacesInvalidUtf8) {
  Json j;
  j["a"] = "<b>&c\xE2\x80\xA8\xE2\x80\xA9";
  j["bad"] = std::string("x\xff" "y");
  j["list"] = nullptr;
  EXPECT_EQ(DumpJson(j),
            "{\"a\":\"\\u003cb\\u003e\\u0026c\\u2028\\u2029\",\"bad\":\"x\xEF\xBF\xBDy\",\"list\":null}");
}

// A stray byte that is no UTF-8 stands for U+FFFD, as any JSON reader of ours treats it: a text from a
// server with one Latin-1 letter must not fail as a whole.
TEST(Json, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  auto j = ParseJson("{\"a\":\"x\xffy\",\"k\xfe\":\"\xe2\x80z\"}");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ((*j)["a"], "x\xEF\xBF\xBDy");
  EXPECT_EQ((*j)["k\xEF\xBF\xBD"], "\xEF\xBF\xBD\xEF\xBF\xBDz");
  // Outside a string such a byte is still no JSON.
  EXPECT_FALSE(ParseJson("{\"a\":1\xff}"));
  // Raw members keep the bytes as they came; their names are read like any other.
  auto m = RawObjectMembers("{\"k\xfe\":\"v\xff\"}");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(0).name, "k\xEF\xBF\xBD");
  EXPECT_EQ(m->at(0).raw, "\"v\xff\"");
}

TEST(Json, ParseRejectsTrailingUnlessAllowed) {
  EXPECT_TRUE(ParseJson("{\"a\":1}  \r\n"));
  EXPECT_FALSE(ParseJson("{\"a\":1} x"));
  EXPECT_FALSE(ParseJson("{\"a\":1}{}"));
  EXPECT_TRUE(ParseJson("{\"a\":1} \"unterminated", {.allowTrailing = true}));
  auto r = ParseJson("{\"a\":1}{garbage", {.allowTrailing = true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 1);
}

TEST(Json, DepthCapRefusesDeepInput) {
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJson(deep));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ParseJson(ok));
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + std::string(1000, '[') + "\""));
}

TEST(Json, MemberLookupIsCaseBlindLastWins) {
  auto j = *ParseJson(R"({"CMD":"x","cmd":"y","Other":1})");
  std::string s;
  EXPECT_FALSE(ReadString(j, "cmd", s));
  EXPECT_EQ(s, "y");
  // Of names that differ only in case, the last one in the text counts, whichever spelling it has.
  auto rev = *ParseJson(R"({"cmd":"y","CMD":"x"})");
  EXPECT_FALSE(ReadString(rev, "cmd", s));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(rev.size(), 1u);
  auto j2 = *ParseJson(R"({"CMD":"x"})");
  EXPECT_FALSE(ReadString(j2, "cmd", s));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(FindMember(j2, "missing"), nullptr);
}

TEST(Json, IntegerReadingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"n":5})", true, 5},          {R"({"n":-5})", true, -5},
      {R"({"n":1.5})", false, 0},       {R"({"n":1.0})", false, 0},
      {R"({"n":"2"})", false, 0},       {R"({"n":1e2})", false, 0},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":null})", true, 7},       {R"({})", true, 7},
  };
  for (const auto& c : cases) {
    int64_t v = 7;
    Error e = ReadInt(*ParseJson(c.text), "n", v);
    EXPECT_EQ(!e, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  uint32_t u = 0;
  EXPECT_TRUE(ReadUint32(*ParseJson(R"({"n":4294967296})"), "n", u));
  EXPECT_TRUE(ReadUint32(*ParseJson(R"({"n":-1})"), "n", u));
  EXPECT_FALSE(ReadUint32(*ParseJson(R"({"n":4294967295})"), "n", u));
  EXPECT_EQ(u, 4294967295u);
}

TEST(Json, RawMembersAreByteExact) {
  std::string text = R"( {"cmd" : "import-config", "data":{ "a" : [1, 2 ,"}"] } , "x\u0041":null} )";
  auto m = RawObjectMembers(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "cmd");
  EXPECT_EQ((*m)[0].raw, "\"import-config\"");
  EXPECT_EQ((*m)[1].raw, R"({ "a" : [1, 2 ,"}"] })");
  EXPECT_EQ((*m)[2].name, "xA");
  EXPECT_EQ((*m)[2].raw, "null");
}

TEST(Json, ListsKeepNullApartFromEmpty) {
  bool present = true;
  int n = 0;
  auto count = [&](const Json&) -> Error {
    ++n;
    return {};
  };
  EXPECT_FALSE(ReadList(*ParseJson(R"({"l":null})"), "l", present, count));
  EXPECT_FALSE(present);
  EXPECT_FALSE(ReadList(*ParseJson(R"({"l":[]})"), "l", present, count));
  EXPECT_TRUE(present);
  EXPECT_FALSE(ReadList(*ParseJson(R"({"l":[1,2]})"), "l", present, count));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(ReadList(*ParseJson(R"({"l":{}})"), "l", present, count));
}

}  // namespace
}  // namespace tessolink::base
