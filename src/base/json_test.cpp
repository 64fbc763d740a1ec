#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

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

// A shape builds what a reader reads and nothing else; containers where a scalar is read stay as empty
// ones of their kind, so that a type check still sees them.
TEST(Json, ShapeBuildsOnlyWhatIsRead) {
  const JsonShape nothing;
  const JsonShape flat = JsonShape::Scalars({"a", "cmd"});
  const JsonShape nested =
      JsonShape::Object({{"o", JsonShape::Scalars({"x"})}, {"l", JsonShape::List(JsonShape::Scalars({"x"}))}});
  struct Case {
    const char* text;
    const JsonShape* shape;
    const char* want;
  } cases[] = {
      {R"({"a":1,"b":[1,{"a":2}],"c":{"a":3}})", &flat, R"({"a":1})"},
      {R"({"CMD":"x","b":2,"Cmd":"y"})", &flat, R"({"Cmd":"y"})"},
      {R"({"a":{"x":1},"cmd":[1,2]})", &flat, R"({"a":{},"cmd":[]})"},
      {R"({"a":null,"cmd":"\u0041"})", &flat, R"({"a":null,"cmd":"A"})"},
      {R"({"o":{"x":1,"y":[2]},"l":[{"x":1,"y":2},null,3,[4]]})", &nested, R"({"o":{"x":1},"l":[{"x":1},null,3,[]]})"},
      {R"({"o":[1,2],"l":{"x":1}})", &nested, R"({"o":[],"l":{}})"},
      {R"({"a":1})", &nothing, "{}"},
      {R"([1,[2]])", &nothing, "[]"},
      {R"("s")", &nothing, R"("s")"},
      {R"([{"a":1,"b":2}])", &flat, "[]"},
      {R"({"a":1,"b":[1,{"a":2}]})", nullptr, R"({"a":1,"b":[1,{"a":2}]})"},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text, {.keep = c.shape});
    ASSERT_TRUE(j) << c.text << ": " << j.error().text();
    EXPECT_EQ(DumpJson(*j), c.want) << c.text;
  }
}

// What a shape skips is still read as JSON: the same texts fail, with the same errors, as without one.
TEST(Json, ShapeStillChecksWhatItSkips) {
  const JsonShape flat = JsonShape::Scalars({"cmd"});
  auto nest = [](int levels) {
    return R"({"cmd":"x","skip":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    std::string text;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {nest(kMaxJsonDepth - 1), nullptr},
      {nest(kMaxJsonDepth), "json: nesting too deep"},
      {R"({"cmd":"x","skip":[1,]})", "invalid JSON"},
      {R"({"cmd":"x","skip":"\u12"})", "invalid JSON"},
      {"{\"cmd\":\"x\",\"skip\":\"a\tb\"}", "invalid JSON"},
      {R"({"cmd":"x","skip":01})", "invalid JSON"},
      {R"({"cmd":"x","skip":"\ud800"})", nullptr},
      {R"({"cmd":"x","skip":1e400,"also":-1e400})", nullptr},
      {"{\"cmd\":\"x\",\"skip\":\"\xff\xfe\"}", nullptr},
      {R"({"cmd":"x","skip":"\x"})", "invalid JSON"},
      {R"({"cmd":"x","skip":1.})", "invalid JSON"},
      {R"({"cmd":"x","skip":-})", "invalid JSON"},
      {std::string("{\"cmd\":\"x\"}\0", 12), "invalid JSON"},
      {std::string("{\"cmd\":\"x\"}\0{\"cmd\":\"y\"}", 24), "invalid JSON"},
      {std::string("{\"cmd\":\"x\",\"skip\":\"a\0b\"}", 23), "invalid JSON"},
      {" \xEF\xBB\xBF{\"cmd\":\"x\"}", "invalid JSON"},
      {"{\"cmd\":\"x\"}\xEF\xBB\xBF", "invalid JSON"},
      {R"({"cmd":"x","skip":{"a" 1}})", "invalid JSON"},
      {R"({"cmd":"x","skip":tru})", "invalid JSON"},
      {R"({"cmd":"x"} {"cmd":"y"})", "invalid JSON"},
      {R"({"cmd":"x"}])", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto shaped = ParseJson(c.text, {.keep = &flat});
    auto whole = ParseJson(c.text);
    ASSERT_EQ(shaped.has_value(), whole.has_value()) << c.text;
    if (!c.err) {
      EXPECT_TRUE(shaped) << c.text << ": " << shaped.error().text();
      continue;
    }
    ASSERT_FALSE(shaped) << c.text;
    EXPECT_EQ(shaped.error().text(), c.err) << c.text;
    EXPECT_EQ(whole.error().text(), c.err) << c.text;
  }
}

// One byte-order mark at the very start is skipped unless the reader refuses it; anywhere else it is
// no JSON.
TEST(Json, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& text : {bom + "null", bom + R"({"a":1})", bom + " 1"}) {
    EXPECT_TRUE(ParseJson(text)) << text;
    auto refused = ParseJson(text, {.byteOrderMark = false});
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), "invalid JSON");
  }
  EXPECT_FALSE(ParseJson(bom + bom + "null"));
  EXPECT_FALSE(ParseJson(" " + bom + "null"));
}

TEST(Json, ShapeListLimitFailsLongerLists) {
  const JsonShape three = JsonShape::Object({{"l", JsonShape::List({}, 3)}});
  EXPECT_TRUE(ParseJson(R"({"l":[1,2,3]})", {.keep = &three}));
  auto four = ParseJson(R"({"l":[1,2,3,{}]})", {.keep = &three});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().text(), "json: member l: list longer than 3 elements");
  // A list that the shape does not build is not counted.
  EXPECT_TRUE(ParseJson(R"({"other":[1,2,3,4],"L":[]})", {.keep = &three}));
}

// A string that is read decodes a lone surrogate escape as U+FFFD, as it does a byte that is no UTF-8;
// a pair is one character.
TEST(Json, StringsReadLoneSurrogatesAsReplacementCharacter) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("title \ud83d")", "title \xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {"\"a\xff\\u00e9\xc3\xa9\"", "a\xEF\xBF\xBD\xC3\xA9\xC3\xA9"},
  };
  const JsonShape flat = JsonShape::Typed({{"s", JsonShape::Type::kString}});
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j) << c.text << ": " << j.error().text();
    EXPECT_EQ(j->get<std::string>(), c.want) << c.text;
    // The same inside an object read by shape, and in a member name.
    auto o = ParseJson(std::string(R"({"s":)") + c.text + "}", {.keep = &flat});
    ASSERT_TRUE(o) << c.text << ": " << o.error().text();
    std::string got;
    EXPECT_FALSE(ReadString(*o, "s", got));
    EXPECT_EQ(got, c.want) << c.text;
    auto named = ParseJson(std::string("{") + c.text + ":1}");
    ASSERT_TRUE(named) << c.text;
    EXPECT_TRUE(named->contains(c.want)) << c.text;
  }
}

// A number beyond the range of a double is a number that no integer field takes; in a skipped member
// only its grammar counts.
TEST(Json, NumbersBeyondDoubleRange) {
  auto j = ParseJson(R"({"big":1e400,"neg":-1e400,"tiny":1e-400,"huge":123456789012345678901234567890})");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE((*j)["big"].is_number_float());
  EXPECT_GT((*j)["big"].get<double>(), 1e308);
  EXPECT_LT((*j)["neg"].get<double>(), -1e308);
  EXPECT_EQ((*j)["tiny"].get<double>(), 0.0);
  EXPECT_GT((*j)["huge"].get<double>(), 1e29);
  int64_t i = 0;
  for (const char* name : {"big", "neg", "tiny", "huge"}) EXPECT_TRUE(ReadInt(*j, name, i)) << name;
  double d = 7;
  for (const char* name : {"big", "neg"}) EXPECT_TRUE(ReadDouble(*j, name, d)) << name;
  EXPECT_EQ(d, 7) << "a refused number leaves the field as it was";
  EXPECT_FALSE(ReadDouble(*j, "huge", d));
  EXPECT_GT(d, 1e29);
  auto ints = ParseJson(R"({"max":18446744073709551615,"min":-9223372036854775808})");
  ASSERT_TRUE(ints);
  uint64_t u = 0;
  EXPECT_FALSE(ReadUint(*ints, "max", u));
  EXPECT_EQ(u, 18446744073709551615u);
  EXPECT_FALSE(ReadInt(*ints, "min", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
}

// The last of two members of one name counts, but a value of the wrong type fails the text wherever it
// stands, inside records of an earlier duplicate too; null fits every type.
TEST(Json, DuplicatesOfTheWrongTypeFail) {
  using T = JsonShape::Type;
  const JsonShape shape = JsonShape::Object({
      {"cmd", JsonShape::Of(T::kString)},
      {"page", JsonShape::Of(T::kInt)},
      {"h", JsonShape::Of(T::kUint)},
      {"any", {}},
      {"rec", JsonShape::Typed({{"x", T::kString}})},
      {"l", JsonShape::List(JsonShape::Typed({{"x", T::kBool}}))},
  });
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"cmd":1,"cmd":"status"})", false},
      {R"({"cmd":"status","CMD":"up"})", true},
      {R"({"cmd":null,"cmd":"status"})", true},
      {R"({"page":"x","page":2})", false},
      {R"({"page":1.5,"Page":2})", false},
      {R"({"page":9223372036854775808,"page":2})", false},
      {R"({"page":-1,"page":2})", true},
      {R"({"h":-1,"h":2})", false},
      {R"({"any":[1],"any":"s","any":{}})", true},
      {R"({"rec":"s","rec":{}})", false},
      {R"({"rec":{"x":1},"rec":{}})", false},
      {R"({"rec":{"x":1,"x":"s"}})", false},
      {R"({"rec":{"x":"s"},"rec":null})", true},
      {R"({"l":[{"x":true},{"x":"no"}],"l":[]})", false},
      {R"({"l":{},"l":[]})", false},
      {R"({"l":[null,{"x":false}],"l":[]})", true},
      {R"({"other":1,"other":"s"})", true},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text, {.keep = &shape});
    EXPECT_EQ(j.has_value(), c.ok) << c.text << (j ? "" : ": " + j.error().text());
  }
  auto e = ParseJson(R"({"cmd":1,"cmd":"status"})", {.keep = &shape});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "json: cannot unmarshal number into member cmd of type string");
}

// A checked list is read for its types as a built one is, but nothing of it is kept.
TEST(Json, CheckedListKeepsNothing) {
  const JsonShape shape =
      JsonShape::Object({{"l", JsonShape::CheckedList(JsonShape::Typed({{"x", JsonShape::Type::kString}}))}});
  auto j = ParseJson(R"({"l":[{"x":"a"},null,{"y":1},{"x":"b","x":"c"}]})", {.keep = &shape});
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(DumpJson(*j), R"({"l":[]})");
  for (const char* bad : {R"({"l":[{"x":1}]})", R"({"l":[{"x":1,"x":"a"}]})", R"({"l":[{},"s"]})"})
    EXPECT_FALSE(ParseJson(bad, {.keep = &shape})) << bad;
}

// The raw scanners find what the readers of a parsed document find, byte for byte as in the text.
TEST(Json, RawScannersAgreeWithTheReaders) {
  const std::string text =
      R"( {"data":1, "d\u0061ta" : {"a":[1,"}]"]}, "DATA"  :  [ 2 , "x,]" , {"k":[]} ] ,"z":"\"data\""} )";
  auto raw = FindRawMember(text, "data");
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_TRUE(*raw);
  EXPECT_EQ(**raw, R"([ 2 , "x,]" , {"k":[]} ])");
  EXPECT_EQ(DumpJson(*FindMember(*ParseJson(text), "data")), DumpJson(*ParseJson(**raw)));
  auto escaped = FindRawMember(R"({"d\u0061ta":{"a":1}})", "DATA");
  ASSERT_TRUE(escaped && *escaped);
  EXPECT_EQ(**escaped, R"({"a":1})");
  auto none = FindRawMember(R"({"dat":1,"datas":2,"x":{"data":3}})", "data");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(FindRawMember("[1]", "data"));

  std::vector<std::string> elems;
  auto collect = [&](std::string_view e) -> Error {
    elems.emplace_back(e);
    return {};
  };
  EXPECT_FALSE(ForEachRawElement(**raw, collect));
  EXPECT_EQ(elems, (std::vector<std::string>{"2", R"("x,]")", R"({"k":[]})"}));
  elems.clear();
  EXPECT_FALSE(ForEachRawElement(" [ ] ", collect));
  EXPECT_TRUE(elems.empty());
  EXPECT_TRUE(ForEachRawElement(R"({"a":1})", collect));
  // The first error of the callback ends the walk.
  int seen = 0;
  Error stop = ForEachRawElement("[1,2,3]", [&](std::string_view) { return ++seen == 2 ? New("stop") : Error{}; });
  EXPECT_EQ(stop.text(), "stop");
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tessolink::base
