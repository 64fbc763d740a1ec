/*
 * Checks the JSON codec by exact text: records are encoded and compared with literal lines, and
 * lines are decoded and checked member by member or by encoding them again. The encoding tests
 * come first, then decoding and its failures, and last the tests that feed lines of about a
 * megabyte and bound time or heap use. A Result is true on success, while the base::Error from
 * DecodeData and FromJson is true on failure, so EXPECT_FALSE around those two means that the
 * decode worked. The tests share no state; FullView supplies the populated status view that
 * several of them start from.
 */
#include "proto/codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>

#include "base/alloc_testutil.h"

namespace tessolink::proto {
namespace {

// Seconds and nanoseconds give the instant, counted from the Unix epoch; offset is the zone in
// seconds east of UTC and changes how the time is written, not which instant it is.
base::Time At(int64_t sec, int32_t nsec, int32_t offset) { return base::Time{sec, nsec, offset}; }

// Sets each member that could be left out of the output to a non-empty value, so that a member
// lost in encoding, decoding or reduction shows up in the text. Only the owner varies between
// callers.
StatusView FullView(std::string owner) {
  StatusView v;
  v.status.state = "STARTED";
  v.status.health = "HEALTHY";
  v.status.message = "ok <fine> & well";
  v.status.since = At(1767225600, 120000000, 3600);  // 2026-01-01T01:00:00.12+01:00
  // The last number is 2^64 - 1, the largest unsigned 64-bit value. A detour through a double
  // would round it to 2^64, so it proves that counters stay integers.
  v.status.peers = std::vector<Peer>{{"ab", At(1767225600, 0, 0), 1, 18446744073709551615ull}};
  v.status.error = "boom";
  v.owner = std::move(owner);
  // The second gateway has an empty server key and URI, so one list shows both the full form and
  // the form with these members left out.
  v.gateways = std::vector<Gateway>{{"gw1", "cd", "zQ==", "gw.example:51820"}, {"gw2", "ef", "", ""}};
  v.myPublicKey = "key";
  v.deviceIp = "10.0.0.2";
  return v;
}

TEST(Encode, ResponseWithEveryMemberInOrder) {
  // The raw data carries white space, the spelling 2.50 and angle brackets: the white space must
  // go, the number must keep its trailing zero, and the brackets must be escaped.
  Response r{true, "", FullView("you"), RawJson{" { \"a\" : [1, 2.50, \"<x>\"] } "}};
  auto line = EncodeResponse(r);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line,
            R"({"ok":true,"status":{"state":"STARTED","health":"HEALTHY","message":"ok \u003cfine\u003e \u0026 well",)"
            R"("since":"2026-01-01T01:00:00.12+01:00","peers":[{"public_key_hex":"ab","last_handshake":"2026-01-01T00:00:00Z",)"
            R"("rx_bytes":1,"tx_bytes":18446744073709551615}],"error":"boom","owner":"you","gateways":[{"name":"gw1",)"
            R"("public_key_hex":"cd","server_public_key":"zQ==","server_uri":"gw.example:51820"},{"name":"gw2",)"
            R"("public_key_hex":"ef"}],"my_public_key":"key","device_ip":"10.0.0.2"},"data":{"a":[1,2.50,"\u003cx\u003e"]}})");
}

// Separates members that are dropped when empty from those that are written regardless. "ok"
// appears even when false, and state, health and owner even when empty. Empty raw data drops the
// member, but raw data holding the text null is not empty and is written as "data":null.
TEST(Encode, OmittedAndNullMembers) {
  struct Case {
    Response r;
    std::string want;
  } cases[] = {
      {Response{}, R"({"ok":false})"},
      {Response{false, "malformed request", std::nullopt, {}}, R"({"ok":false,"error":"malformed request"})"},
      {Response{true, "", StatusView{}, RawJson{"null"}},
       R"({"ok":true,"status":{"state":"","health":"","peers":null,"owner":"","gateways":null},"data":null})"},
  };
  for (const auto& c : cases) {
    auto line = EncodeResponse(c.r);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.want);
  }
}

// The lists must come out as [] and not as null, since null stands for an absent list. Message,
// since, error, key and device address vanish because reduction resets them to values that are
// left out.
TEST(Encode, ReducedViewHoldsOnlyStateHealthOwnerAndEmptyLists) {
  Response r{true, "", FullView("other"), {}};
  Reduce(*r.status);
  EXPECT_EQ(*EncodeResponse(r),
            R"({"ok":true,"status":{"state":"STARTED","health":"HEALTHY","peers":[],"owner":"other","gateways":[]}})");
  // Views of the caller and of nobody are left alone.
  for (const char* owner : {"you", "none"}) {
    StatusView v = FullView(owner);
    Reduce(v);
    // Compares with a freshly built view rather than with a copy of v, through the encoded text,
    // so a change to any encoded member is noticed.
    EXPECT_EQ(base::DumpJson(*ToJson(v)), base::DumpJson(*ToJson(FullView(owner))));
  }
}

// Covers no fraction, the smallest fraction with all nine digits, and a fraction with trailing
// zeros dropped. In the last case both parts of the offset are negative: -18000 - 1800 = -19800
// seconds, so midnight UTC is written as 18:30 of the day before with -05:30.
TEST(Encode, TimesAndFractions) {
  struct Case {
    base::Time t;
    const char* want;
  } cases[] = {
      {At(1767225600, 0, 0), "2026-01-01T00:00:00Z"},
      {At(1767225600, 1, 0), "2026-01-01T00:00:00.000000001Z"},
      {At(1767225600, 500000000, -5 * 3600 - 30 * 60), "2025-12-31T18:30:00.5-05:30"},
  };
  for (const auto& c : cases) {
    Peer p{"k", c.t, 0, 0};
    EXPECT_EQ(base::DumpJson(*ToJson(p)),
              std::string(R"({"public_key_hex":"k","last_handshake":")") + c.want + R"(","rx_bytes":0,"tx_bytes":0})");
    // and back: the same instant in the same zone
    Peer back;
    // False means success here. Had the parse failed, the checks below would look at a default
    // Peer, so the test stops instead.
    ASSERT_FALSE(FromJson(*ToJson(p), back));
    EXPECT_TRUE(back.lastHandshake.Equal(c.t));
    EXPECT_EQ(back.lastHandshake.offset, c.t.offset);
  }
  // The zero time is left out.
  EXPECT_EQ(base::DumpJson(*ToJson(Peer{"k", {}, 0, 0})), R"({"public_key_hex":"k","rx_bytes":0,"tx_bytes":0})");
}

TEST(Encode, ValuesJsonCannotCarryFail) {
  Response badTime{true, "", StatusView{}, {}};
  // This is the first second past the range; 253402300799 would still be 9999-12-31T23:59:59Z. One
  // such time deep inside the status makes the whole response fail.
  badTime.status->status.since = At(253402300800, 0, 0);  // year 10000
  EXPECT_FALSE(EncodeResponse(badTime));
  // Raw data is validated when it is written: a cut-off object fails, and so does text holding two
  // values, which would otherwise break the line around it.
  EXPECT_FALSE(EncodeResponse(Response{true, "", std::nullopt, RawJson{"{\"a\":"}}));
  EXPECT_FALSE(EncodeResponse(Response{true, "", std::nullopt, RawJson{"1 2"}}));
  EXPECT_FALSE(EncodeData(std::vector<Daily>{{"MONDAY", std::nan(""), 0}}));
  EXPECT_FALSE(EncodeData(std::vector<Daily>{{"MONDAY", 0, std::numeric_limits<double>::infinity()}}));
}

// Fixes the member names, their order and which members may be missing for each data record. An
// empty username or domain is still written; of the session's members only the empty provider
// disappears.
TEST(Encode, DataRecords) {
  EXPECT_EQ(EncodeData(SessionInfo{true, "u", "https://h", false, ""})->text,
            R"({"signed_in":true,"username":"u","domain":"https://h","reset_required":false})");
  EXPECT_EQ(EncodeData(SessionInfo{false, "", "", true, "entra"})->text,
            R"({"signed_in":false,"username":"","domain":"","reset_required":true,"provider":"entra"})");
  EXPECT_EQ(EncodeData(LoginOutcome{"", false})->text, R"({"username":"","reset_required":false})");
  EXPECT_EQ(EncodeData(PageRequest{0})->text, R"({"page":0})");
  EXPECT_EQ(EncodeData(LoginData{"d", "u", "p"})->text, R"({"domain":"d","username":"u","password":"p"})");
  EXPECT_EQ(EncodeData(LoginSSOData{"d", "google", "a.b.c"})->text,
            R"({"domain":"d","provider":"google","id_token":"a.b.c"})");
  EXPECT_EQ(EncodeData(ChangePasswordData{"o", "n"})->text, R"({"old":"o","new":"n"})");
  // Doubles are written in the shortest form that reads back to the same value: 100 has no decimal
  // point, and 16.666666666666668 needs all its digits.
  EXPECT_EQ(EncodeData(std::vector<Daily>{{"MONDAY", 100, 16.666666666666668}, {"TUESDAY", 12.5, 0}})->text,
            R"([{"day":"MONDAY","percent_of_busiest":100,"percent_of_day":16.666666666666668},)"
            R"({"day":"TUESDAY","percent_of_busiest":12.5,"percent_of_day":0}])");
  EXPECT_EQ(EncodeData(std::vector<Daily>{})->text, "[]");
  // The items of a page are a plain list, so a default page gives []. The devices of a profile are
  // optional, and there an unset list gives null, as the next cases show.
  EXPECT_EQ(EncodeData(ContentPage{})->text, R"({"count":0,"next_page":0,"items":[]})");
  EXPECT_EQ(EncodeData(ContentPage{5, 2, {{7, "2026-01-01", "a.pdf", "https://h/a.pdf", "1 MB"}}})->text,
            R"({"count":5,"next_page":2,"items":[{"id":7,"created_at":"2026-01-01","file_name":"a.pdf",)"
            R"("attachment":"https://h/a.pdf","file_size":"1 MB"}]})");
  EXPECT_EQ(EncodeData(NotificationPage{1, 0, {{3, 4, "info", "t", "m", "c"}}})->text,
            R"({"count":1,"next_page":0,"items":[{"id":3,"announcement_id":4,"announcement_type":"info",)"
            R"("title":"t","message":"m","created_at":"c"}]})");
  Profile p{"u", "e", "c", "g", std::nullopt};
  EXPECT_EQ(EncodeData(p)->text, R"({"username":"u","email":"e","contact_number":"c","group_name":"g","devices":null})");
  p.devices = std::vector<ProfileDevice>{};
  EXPECT_EQ(EncodeData(p)->text, R"({"username":"u","email":"e","contact_number":"c","group_name":"g","devices":[]})");
  // The initialiser follows the declaration order, and the strings all differ, so two swapped
  // members would change the output.
  p.devices->push_back(ProfileDevice{1, "n", "dn", "dm", "os", "uu", "dt", "di", "ii", "pk", "own", true, "ca", "et"});
  EXPECT_EQ(EncodeData(p)->text,
            R"({"username":"u","email":"e","contact_number":"c","group_name":"g","devices":[{"id":1,"name":"n",)"
            R"("device_name":"dn","device_model":"dm","os":"os","uuid":"uu","device_type":"dt","device_ip":"di",)"
            R"("internal_ip":"ii","device_public_key":"pk","ownership":"own","is_active":true,"created_at":"ca",)"
            R"("enrollment_type":"et"}]})");
}

TEST(Encode, StringEscapesAndInvalidUtf8) {
  auto line = EncodeRequest(Request{"a<b>&\xE2\x80\xA8\xE2\x80\xA9\xFF\"\n", {}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"cmd\":\"a\\u003cb\\u003e\\u0026\\u2028\\u2029\xEF\xBF\xBD\\\"\\n\"}");
  // Raw data keeps its own escapes and number spellings; only white space goes and <>& are escaped.
  auto req = EncodeRequest(Request{"import-config", RawJson{"{ \"k\" : \"\\u00e9 <\\\"> \" , \"n\" : 1e3 }\n"}});
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, R"({"cmd":"import-config","data":{"k":"\u00e9 \u003c\"\u003e ","n":1e3}})");
}

// The expected data is the received text of the value, inner blanks and quotes included. Names
// match after their escapes are resolved, and a "cmd" nested inside data or an ignored member must
// not count. A null cmd leaves the default, whereas null data is kept as the text null, even when
// it replaces an earlier object. The 127 brackets sit inside the request object and so reach depth
// 128, the deepest nesting accepted.
TEST(Decode, RequestData) {
  struct Case {
    std::string line;
    std::string cmd, data;
  } cases[] = {
      {R"({"cmd":"status"})", "status", ""},
      {R"({"cmd":"status","data":null})", "status", "null"},
      {R"(  {"CMD" : "up" , "Data":  { "page" : 1 } }  )", "up", R"({ "page" : 1 })"},
      {R"({"cmd":"down","cmd":"up"})", "up", ""},
      {R"({"cmd":"down","Cmd":"up"})", "up", ""},
      {R"({"cmd":"a","CMD":"b","cmd":"c"})", "c", ""},
      {R"({"data":1,"DATA":"x","cmd":null})", "", R"("x")"},
      {R"({"cmd":"x","extra":{"deep":[1,2,3]}})", "x", ""},
      {"null", "", ""},
      {R"({"cMd":"x","data":{"cmd":"inner","data":[{"CMD":"no"}]}})", "x", R"({"cmd":"inner","data":[{"CMD":"no"}]})"},
      {R"({"data":{"a":1},"cmd":"up","Data":null})", "up", "null"},
      {R"({"d\u0061ta":[1],"\u0063md":"st\u0061tus"})", "status", "[1]"},
      {R"({"cmd":"x","data":"}\"{,:"})", "x", R"("}\"{,:")"},
      {R"({"x":{"cmd":"no","y":[true,false,null,-0,1.5e3,"s",{}]},"cmd":"up","z":""})", "up", ""},
      {"{\"cmd\":\"up\"}\r", "up", ""},
      {R"({"cmd":"x","data":)" + std::string(127, '[') + std::string(127, ']') + "}", "x",
       std::string(127, '[') + std::string(127, ']')},
      {R"({"cmd":"x","skip":)" + std::string(127, '[') + std::string(127, ']') + "}", "x", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->cmd, c.cmd) << c.line;
    EXPECT_EQ(r->data.text, c.data) << c.line;
    // Both readers must agree on each line. TakeRequest consumes its argument, so it gets a copy
    // and c.line stays usable in the messages.
    auto taken = TakeRequest(std::string(c.line));
    ASSERT_TRUE(taken) << c.line;
    EXPECT_EQ(taken->cmd, c.cmd) << c.line;
    EXPECT_EQ(taken->data.text, c.data) << c.line;
  }
}

// Bytes that are no UTF-8 read as U+FFFD inside strings; raw data keeps them as received and is
// written out again with U+FFFD.
TEST(Decode, InvalidUtf8ReadsAsReplacementCharacter) {
  // The UTF-8 form of U+FFFD, three bytes that replace one bad byte.
  const std::string r = "\xEF\xBF\xBD";
  auto req = DecodeRequest("{\"cmd\":\"st\xFFtus\"}");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->cmd, "st" + r + "tus");

  auto login = DecodeRequest("{\"cmd\":\"login\",\"data\":{\"domain\":\"d\",\"username\":\"J\xF6rg\",\"password\":\"p\"}}");
  ASSERT_TRUE(login) << login.error().text();
  // The byte F6 is still there: decoding the request does not touch raw data, and the repair comes
  // when DecodeData reads the string into a record.
  EXPECT_EQ(login->data.text, "{\"domain\":\"d\",\"username\":\"J\xF6rg\",\"password\":\"p\"}");
  LoginData d;
  ASSERT_FALSE(DecodeData(login->data, d));
  EXPECT_EQ(d.username, "J" + r + "rg");

  // Encoding raw data repairs bad bytes and escapes markup in the same pass, so the written line
  // is valid UTF-8 even if the data was not.
  auto out = EncodeRequest(Request{"import-config", RawJson{"{ \"name\" : \"gw\xE9<\" }"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "{\"cmd\":\"import-config\",\"data\":{\"name\":\"gw" + r + "\\u003c\"}}");
  auto resp = EncodeResponse(Response{true, "", std::nullopt, RawJson{"[\"\xFF\"]"}});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(*resp, "{\"ok\":true,\"data\":[\"" + r + "\"]}");
}

TEST(Decode, BadRequestLinesFail) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // The lines with a NUL pass their length explicitly, since a string built from the bare pointer
  // would end at the NUL and be a valid request. For the first, 16 bytes of object, the NUL and 7
  // bytes of text make 24. The 128 brackets plus the object around them reach depth 129, one more
  // than is accepted.
  const std::string lines[] = {
      "",
      "not json",
      R"({"cmd":"status"} x)",
      R"({"cmd":"status"}{})",
      "[1]",
      "\"status\"",
      R"({"cmd":5})",
      R"({"cmd":["status"]})",
      R"({"cmd":"status",})",
      R"({"cmd":"x","data":)" + deep + "}",
      R"({"cmd":"x","skip":)" + std::string(128, '[') + std::string(128, ']') + "}",
      R"({"cmd":"status"}])",
      R"({"cmd":"status","x":[1,]})",
      R"({"cmd":"status","x":"\u12"})",
      std::string("{\"cmd\":\"status\"}\0garbage", 24),
      std::string("{\"cmd\":\"status\"}\0{\"cmd\":\"up\"}", 29),
      std::string("{\"cmd\":\"status\"}\0", 17),
      "\xEF\xBB\xBFnull",
      "\xEF\xBB\xBF{\"cmd\":\"status\"}",
      R"({"cmd":1,"cmd":"status"})",
      R"({"cmd":["x"],"Cmd":"status"})",
      "{\"cmd\":\"status\",\"x\":\"a\tb\"}",
      R"({"cmd":"status","x":01})",
      R"({"cmd":"status","x":{"a" 1}})",
      R"({"cmd":{"a":1}})",
      R"({"cmd":true})",
  };
  for (const auto& l : lines) EXPECT_FALSE(DecodeRequest(l)) << l;
}

// A bad line fails with the text the reader of a whole document gives it, whatever was skipped.
TEST(Decode, BadRequestErrorTexts) {
  // Broken syntax gets one general text, excessive nesting has its own, and a type mismatch names
  // the JSON type found and the target: the request as a whole or the member cmd.
  struct Case {
    std::string line, err;
  } cases[] = {
      {"not json", "invalid JSON"},
      {R"({"cmd":"status","x":[1,]})", "invalid JSON"},
      {R"({"cmd":"status","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "json: nesting too deep"},
      {"[1]", "json: cannot unmarshal array into request"},
      {R"({"cmd":5})", "json: cannot unmarshal number into member cmd of type string"},
      {R"({"cmd":["status"]})", "json: cannot unmarshal array into member cmd of type string"},
      {R"({"cmd":{"a":1}})", "json: cannot unmarshal object into member cmd of type string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    // Must stop on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.err) << c.line;
  }
}

// Encodes, decodes and encodes again. As the view has its members filled in, equal lines show that
// decoding lost none of them.
TEST(Decode, ResponseRoundTrip) {
  Response r{false, "login_required", FullView("you"), RawJson{R"({"x":1})"}};
  auto line = EncodeResponse(r);
  ASSERT_TRUE(line);
  auto back = DecodeResponse(*line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*EncodeResponse(*back), *line);
  EXPECT_EQ(back->status->gateways->size(), 2u);
  EXPECT_EQ(back->status->status.peers->at(0).txBytes, 18446744073709551615ull);

  // The upper-case "OK" must still match. A null list stays without a value while [] gives a list
  // that is present and empty, so the difference survives decoding.
  auto nullLists = DecodeResponse(R"({"OK":true,"status":{"peers":null,"gateways":[]},"data":[1]})");
  ASSERT_TRUE(nullLists);
  EXPECT_TRUE(nullLists->ok);
  EXPECT_FALSE(nullLists->status->status.peers.has_value());
  ASSERT_TRUE(nullLists->status->gateways.has_value());
  EXPECT_TRUE(nullLists->status->gateways->empty());
  EXPECT_EQ(nullLists->data.text, "[1]");

  // A null status counts as no status and does not create a default view.
  auto noStatus = DecodeResponse(R"({"ok":false,"error":"x","status":null})");
  ASSERT_TRUE(noStatus);
  EXPECT_FALSE(noStatus->status.has_value());
}

// An error at any depth fails the whole response instead of leaving a partly filled one. The
// counters are unsigned, so -1 and 1.5 fail, and so does 18446744073709551616, which is 2^64 and
// one above the largest value.
TEST(Decode, ResponseTypeErrorsFail) {
  const char* lines[] = {
      R"({"ok":"true"})",
      R"({"ok":true,"error":1})",
      R"({"ok":true,"status":[]})",
      R"({"ok":true,"status":{"peers":{}}})",
      R"({"ok":true,"status":{"peers":[1]}})",
      R"({"ok":true,"status":{"peers":[{"rx_bytes":-1}]}})",
      R"({"ok":true,"status":{"peers":[{"rx_bytes":1.5}]}})",
      R"({"ok":true,"status":{"peers":[{"tx_bytes":18446744073709551616}]}})",
      R"({"ok":true,"status":{"since":"yesterday"}})",
      R"({"ok":true,"status":{"since":5}})",
      R"({"ok":true} true)",
  };
  for (const char* l : lines) EXPECT_FALSE(DecodeResponse(l)) << l;
}

TEST(Decode, DataRecords) {
  PageRequest pr;
  EXPECT_FALSE(DecodeData(RawJson{R"({"Page":10000})"}, pr));
  EXPECT_EQ(pr.page, 10000);
  // A page must be an integer inside an object: a fraction, a quoted number, a bare number and an
  // array all fail. 9223372036854775808 is 2^63, one above the signed 64-bit maximum. Empty text
  // is not a JSON value and fails, unlike the empty object below, which leaves the default 0.
  for (const char* bad : {R"({"page":1.5})", R"({"page":"2"})", "5", "[]", R"({"page":9223372036854775808})", ""}) {
    PageRequest p;
    EXPECT_TRUE(DecodeData(std::string_view(bad), p)) << bad;
  }
  PageRequest empty;
  EXPECT_FALSE(DecodeData(std::string_view("{}"), empty));
  EXPECT_EQ(empty.page, 0);

  Profile withNull, withEmpty, absent;
  ASSERT_FALSE(DecodeData(std::string_view(R"({"username":"u","devices":null})"), withNull));
  EXPECT_FALSE(withNull.devices.has_value());
  ASSERT_FALSE(DecodeData(std::string_view(R"({"devices":[]})"), withEmpty));
  ASSERT_TRUE(withEmpty.devices.has_value());
  EXPECT_TRUE(withEmpty.devices->empty());
  // Members missing from a device keep their defaults, so three of them are enough, and matching
  // without regard to case also holds inside nested records.
  ASSERT_FALSE(DecodeData(std::string_view(R"({"devices":[{"id":3,"IS_ACTIVE":true,"device_ip":"1.2.3.4"}]})"), absent));
  EXPECT_EQ(absent.devices->at(0).id, 3);
  EXPECT_TRUE(absent.devices->at(0).isActive);
  EXPECT_EQ(absent.devices->at(0).deviceIp, "1.2.3.4");
  Profile badText;
  EXPECT_TRUE(DecodeData(std::string_view(R"({"devices":[{"name":5}]})"), badText));

  ContentPage cp;
  // A null list leaves items as they were, here empty, while the members around it are still read.
  ASSERT_FALSE(DecodeData(std::string_view(R"({"count":5,"next_page":2,"items":null})"), cp));
  EXPECT_EQ(cp.count, 5);
  EXPECT_TRUE(cp.items.empty());
  ContentPage cp2;
  ASSERT_FALSE(DecodeData(*EncodeData(ContentPage{5, 2, {{7, "c", "f", "a", "s"}}}), cp2));
  EXPECT_EQ(cp2.items.at(0).fileName, "f");
  ContentPage badId;
  EXPECT_TRUE(DecodeData(std::string_view(R"({"items":[{"id":"7"}]})"), badId));

  NotificationPage np;
  ASSERT_FALSE(DecodeData(*EncodeData(NotificationPage{3, 0, {{1, 2, "t", "ti", "m", "c"}}}), np));
  EXPECT_EQ(np.items.at(0).announcementId, 2);

  std::vector<Daily> days;
  ASSERT_FALSE(DecodeData(std::string_view(R"([{"day":"MONDAY","percent_of_busiest":100,"percent_of_day":1.5}])"), days));
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].percentOfBusiest, 100);
  EXPECT_EQ(days[0].percentOfDay, 1.5);
  // This record is a list at the top level, so a single object is refused, as is a percentage
  // given as a string.
  std::vector<Daily> badDays;
  EXPECT_TRUE(DecodeData(std::string_view(R"({"day":"MONDAY"})"), badDays));
  EXPECT_TRUE(DecodeData(std::string_view(R"([{"percent_of_day":"1"}])"), badDays));

  SessionInfo si;
  ASSERT_FALSE(DecodeData(*EncodeData(SessionInfo{true, "u", "https://h", true, "google"}), si));
  EXPECT_TRUE(si.signedIn && si.resetRequired);
  EXPECT_EQ(si.provider, "google");
  LoginSSOData sso;
  ASSERT_FALSE(DecodeData(std::string_view(R"({"ID_TOKEN":"a.b.c","provider":"entra"})"), sso));
  EXPECT_EQ(sso.idToken, "a.b.c");
  ChangePasswordData cpd;
  // The wire names "old" and "new" fill oldPassword and newPassword, again in any case.
  ASSERT_FALSE(DecodeData(std::string_view(R"({"old":"o","New":"n"})"), cpd));
  EXPECT_EQ(cpd.oldPassword, "o");
  EXPECT_EQ(cpd.newPassword, "n");
}

}  // namespace
}  // namespace tessolink::proto

namespace tessolink::proto {
namespace {

// A line at the size limit made of 100,000 members must decode in linear time (a quadratic member
// insertion takes minutes here and runs into the test's time-out), with the last spelling of cmd winning.
TEST(Decode, LineOfManyMembers) {
  std::string line = R"({"cmd":"down")";
  for (int i = 0; line.size() < 1000000; ++i) line += fmt::format(R"(,"k{}":{})", i, i);
  // Puts the winning spelling at the far end, after all the filler members, while "down" stands at
  // the very start. A reader that stopped at the first match would return the wrong command.
  line += R"(,"CMD":"up","data":{"a":1}})";
  auto r = DecodeRequest(line);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->cmd, "up");
  EXPECT_EQ(r->data.text, R"({"a":1})");
  auto compact = CompactJson(line);
  ASSERT_TRUE(compact);
  // The line holds no white space and nothing to escape, so compacting must give the same length.
  // A member dropped or merged on the way would shorten it.
  EXPECT_EQ(compact->size(), line.size());
}

}  // namespace
}  // namespace tessolink::proto

namespace tessolink::proto {
namespace {

// Repeats piece between head and tail while the result stays within size. The piece must not be
// empty, or the loop would not end, and head must not be empty because its last character is read.
std::string LineOf(std::string head, std::string_view piece, std::string_view tail, size_t size) {
  while (head.size() + piece.size() + tail.size() <= size) head += piece;
  // The last piece leaves a comma behind, which would make the array invalid JSON.
  if (head.back() == ',') head.pop_back();
  return head + std::string(tail);
}

// A request line of a megabyte of small members is read without a tree of them: what the daemon holds
// while it decodes one is next to nothing beyond the line, and the data it keeps is its text.
TEST(Decode, RequestHoldsNothingItIgnores) {
  constexpr size_t kLine = 1 << 20;
  // Head and tail take 23 bytes, so 349,517 pieces of three bytes fit into the line.
  const std::string ignored = LineOf(R"({"cmd":"status","x":[)", R"("",)", "]}", kLine);
  // A failed ASSERT inside the lambda leaves only the lambda; the test goes on and still checks
  // the peak.
  size_t peak = testutil::PeakHeapBytes([&] {
    auto r = DecodeRequest(ignored);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->cmd, "status");
    EXPECT_TRUE(r->data.empty());
  });
  // The allowance is a fixed 65,536 bytes, a sixteenth of the line. Even one byte kept for each of
  // the 349,517 ignored strings would exceed it.
  EXPECT_LT(peak, 64u << 10);

  std::string members = R"({"cmd":"status")";
  // Each value is one digit and the index reaches five, so a member takes at most 11 bytes.
  // Stopping 32 bytes early therefore keeps the line below kLine with the closing brace. Here it
  // is the number of names, not of array elements, that must cost nothing.
  for (int i = 0; members.size() < kLine - 32; ++i) members += fmt::format(R"(,"k{}":{})", i, i % 10);
  members += "}";
  peak = testutil::PeakHeapBytes([&] { ASSERT_TRUE(DecodeRequest(members)); });
  EXPECT_LT(peak, 64u << 10);

  // Data is kept as its text, and reading a record from it builds only the record's members.
  const std::string login =
      LineOf(R"({"cmd":"login","data":{"domain":"d","username":"u","password":"p","x":[)", R"("",)", "]}}", kLine);
  // Declared outside the measured block because the bound below needs the size of its data and the
  // later measurements read from it.
  Request req;
  peak = testutil::PeakHeapBytes([&] {
    auto r = DecodeRequest(login);
    ASSERT_TRUE(r) << r.error().text();
    req = std::move(*r);
  });
  // Leaves room for one copy of the data. Holding a second copy at any moment, for instance by
  // copying the request instead of moving it, would go over.
  EXPECT_LT(peak, req.data.text.size() + (64u << 10));
  LoginData d;
  peak = testutil::PeakHeapBytes([&] { EXPECT_FALSE(DecodeData(req.data, d)); });
  EXPECT_LT(peak, 64u << 10);
  EXPECT_EQ(d.domain, "d");
  EXPECT_EQ(d.username, "u");
  EXPECT_EQ(d.password, "p");

  // Compacting data checks it without building it either: the copies it makes are its output.
  peak = testutil::PeakHeapBytes([&] { ASSERT_TRUE(CompactJson(req.data.text)); });
  // The data has no white space and nothing to escape, so the result is as long as the input; the
  // bound is two such texts plus the fixed allowance.
  EXPECT_LT(peak, 2 * req.data.text.size() + (64u << 10));
}

// Strings cost nothing where they are skipped, bytes that are no UTF-8 included, and a request taken
// with its line keeps its data in the line's own buffer.
TEST(Decode, StringsCostNothingWhereSkipped) {
  constexpr size_t kLine = 1 << 20;
  // Pads with fill so that the result is exactly kLine bytes. Head and tail together must not be
  // longer than that, since the subtraction is unsigned and would wrap round.
  auto big = [&](std::string head, char fill, std::string tail) {
    return head + std::string(kLine - head.size() - tail.size(), fill) + tail;
  };
  const std::string ignored = big(R"({"cmd":"status","x":")", 'a', R"("})");
  const std::string invalid = big(R"({"cmd":"status","x":")", '\xff', R"("})");
  const std::string content = big(R"({"cmd":"content","data":{"page":3,"x":")", '\xff', R"("}})");
  for (const std::string* line : {&ignored, &invalid}) {
    size_t peak = testutil::PeakHeapBytes([&] {
      auto r = DecodeRequest(*line);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->cmd, "status");
    });
    EXPECT_LT(peak, 64u << 10);
  }
  std::string owned = content;
  // Taken before the move, to be compared with the address of the data afterwards. A string this
  // long lives on the heap, so moving it hands over the buffer instead of copying characters.
  const char* buffer = owned.data();
  Request req;
  size_t peak = testutil::PeakHeapBytes([&] {
    auto r = TakeRequest(std::move(owned));
    ASSERT_TRUE(r) << r.error().text();
    req = std::move(*r);
  });
  EXPECT_LT(peak, 64u << 10);
  EXPECT_EQ(req.cmd, "content");
  // The data began 24 bytes into the line but now starts at the front of the same buffer, so its
  // bytes were shifted down in place.
  EXPECT_EQ(req.data.text.data(), buffer);
  // The text {"cmd":"content","data": is 24 bytes long, and the object's closing brace is one
  // more, which leaves size - 25 bytes of data. The bad bytes must be unchanged.
  EXPECT_EQ(req.data.text, content.substr(24, content.size() - 25));
  PageRequest pr;
  peak = testutil::PeakHeapBytes([&] { EXPECT_FALSE(DecodeData(req.data, pr)); });
  EXPECT_LT(peak, 64u << 10);
  EXPECT_EQ(pr.page, 3);
  // A string that is read is repaired, and only it: its bytes come out as U+FFFD, three for one.
  const std::string login = big(R"({"cmd":"login","data":{"domain":"d","username":"u","password":")", '\xff',
                                R"(","x":"\ud800"}})");
  // The request is taken outside the measured block, so the peak below covers DecodeData alone.
  // The line is copied because its bad bytes are counted later.
  auto r = TakeRequest(std::string(login));
  ASSERT_TRUE(r);
  LoginData d;
  peak = testutil::PeakHeapBytes([&] { EXPECT_FALSE(DecodeData(r->data, d)); });
  // The fill is the sole source of FF bytes: 63 bytes of head and 16 of tail leave 1,048,497 of
  // them, so the password grows to 3,145,491 bytes. The lone surrogate in "x" does not fail the
  // decode, as that member is skipped.
  auto bad = static_cast<size_t>(std::count(login.begin(), login.end(), '\xff'));
  EXPECT_EQ(d.password.size(), 3 * bad);
  // Each bad byte gets a replacement character of its own; a run of them is not folded into one.
  EXPECT_EQ(d.password.substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // The repaired string once as read and once as the record's copy.
  EXPECT_LT(peak, 2 * 3 * bad + (64u << 10));
  EXPECT_EQ(d.domain, "d");
}

}  // namespace
}  // namespace tessolink::proto
