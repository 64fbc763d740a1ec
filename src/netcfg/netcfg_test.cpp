/*
 * Checks which commands network setup runs, in what order and with what errors, by putting a
 * recording runner where real programs would be started. Apply, its undo function and RemoveStale
 * are driven through canned answers, and the recorded command lines are compared whole, so a
 * changed order or an extra command fails a test. The pure helpers for reading route answers and
 * splitting default routes have input and output tables. The last two tests start real shell
 * processes to check output capture, failure texts and the signal state a child gets.
 */
#include "netcfg/netcfg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tessolink::netcfg {
namespace {

// A literal that does not parse marks the test as failed and yields a default address, so the
// surrounding table can still be built. ASSERT macros cannot be used here because they need a
// function that returns void.
base::Addr A(std::string_view s) {
  auto a = base::ParseAddr(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : base::Addr();
}

base::Prefix P(std::string_view s) {
  auto p = base::ParsePrefix(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : base::Prefix();
}

// Records every command line ("prog arg arg") and answers from a table keyed by the whole line;
// anything not in the table succeeds with no output.
class Recorder : public Runner {
 public:
  // The line is recorded before the lookup, so commands that are set to fail show up in calls too.
  // Joining with single spaces loses the argument boundaries: {"a b"} and {"a", "b"} give the same
  // key.
  RunOutput Run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    // One lock covers both the list and the table, because the undo function is also called from
    // several threads. Answer and Fail do not take it, so tests call them only while no other
    // thread is running commands.
    std::scoped_lock lock(mu);
    calls.push_back(line);
    if (auto it = answers.find(line); it != answers.end()) return it->second;
    return {};
  }
  // Replaces an earlier answer for the same line. A test that wants to differ from AnswerRoutes
  // must therefore call this after it, not before.
  void Answer(const std::string& line, std::string output) { answers[line] = RunOutput{std::move(output), {}}; }
  // The error carries exactly errText, with no command name put in front, so a case that expects
  // the command in the message has to write it into errText itself.
  void Fail(const std::string& line, const std::string& errText, std::string output = {}) {
    answers[line] = RunOutput{std::move(output), base::New(errText)};
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, RunOutput> answers;
};

// The returned function holds a pointer to this object, so the Logs has to outlive each Config and
// undo function that may still log through it.
struct Logs {
  std::vector<std::string> lines;
  base::LogFunc Func() {
    return [this](const std::string& m) { lines.push_back(m); };
  }
};

// The answers of "ip route get" that the tables below use.
void AnswerRoutes(Recorder& r) {
  // The answers keep the trailing space and the indented "cache" line, so that the parser meets
  // them in the middle of Apply as well as in its own table.
  r.Answer("ip route get 203.0.113.5", "203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 0 \n    cache \n");
  r.Answer("ip route get 192.0.2.9", "192.0.2.9 dev eth0 src 192.0.2.2 uid 0 \n    cache \n");
  r.Answer("ip route get 198.51.100.7", "198.51.100.7 via inet6 fe80::1 dev eth1 src 192.0.2.2 uid 0 \n    cache \n");
  r.Answer("ip -6 route get 2001:db8:2::5",
           "2001:db8:2::5 from :: via fe80::1 dev eth0 proto ra src 2001:db8:1::2 metric 1024 pref medium\n");
  r.Answer("ip -6 route get 2001:db8:2::6", "2001:db8:2::6 from :: dev eth2 src 2001:db8:1::2 metric 256 pref medium\n");
}

TEST(Apply, CommandTables) {
  struct Case {
    const char* name;
    // Filled by position: interface name, tunnel address, routes, endpoints, DNS servers, MTU, log
    // function. An MTU of 0 is expected to come out as 1420, other values unchanged.
    Config cfg;
    std::vector<std::string> want;      // Apply's commands
    std::vector<std::string> wantUndo;  // the undo's commands
  } cases[] = {
      {"ipv4 with default route, endpoints and dns",
       {"tl0",
        P("10.66.0.2/24"),
        {P("0.0.0.0/0"), P("10.1.2.3/8"), P("172.16.5.0/24")},
        // the mapped form of the first address and an invalid one are skipped
        {A("203.0.113.5"), A("192.0.2.9"), A("::ffff:203.0.113.5"), base::Addr()},
        {A("10.66.0.1"), A("10.66.0.53")},
        0,
        {}},
       {"ip addr add 10.66.0.2/24 dev tl0", "ip link set tl0 up mtu 1420", "ip route get 203.0.113.5",
        "ip route replace 203.0.113.5/32 via 192.0.2.1 dev eth0", "ip route get 192.0.2.9",
        "ip route replace 192.0.2.9/32 dev eth0", "ip route add 0.0.0.0/1 dev tl0", "ip route add 128.0.0.0/1 dev tl0",
        "ip route add 10.0.0.0/8 dev tl0", "ip route add 172.16.5.0/24 dev tl0", "resolvectl dns tl0 10.66.0.1 10.66.0.53",
        "resolvectl domain tl0 ~."},
       {"ip route del 203.0.113.5/32 via 192.0.2.1 dev eth0", "ip route del 192.0.2.9/32 dev eth0", "ip link del tl0"}},
      {"ipv6 everywhere, no dns",
       {"wg-x",
        P("fd00:66::2/64"),
        {P("::/0"), P("2001:db8:abcd::1/32")},
        {A("2001:db8:2::5"), A("2001:db8:2::6")},
        {},
        1280,
        {}},
       {"ip addr add fd00:66::2/64 dev wg-x", "ip link set wg-x up mtu 1280", "ip -6 route get 2001:db8:2::5",
        "ip -6 route replace 2001:db8:2::5/128 via fe80::1 dev eth0", "ip -6 route get 2001:db8:2::6",
        "ip -6 route replace 2001:db8:2::6/128 dev eth2", "ip -6 route add ::/1 dev wg-x",
        "ip -6 route add 8000::/1 dev wg-x", "ip -6 route add 2001:db8::/32 dev wg-x"},
       {"ip -6 route del 2001:db8:2::5/128 via fe80::1 dev eth0", "ip -6 route del 2001:db8:2::6/128 dev eth2",
        "ip link del wg-x"}},
      {"ipv4 endpoint through an ipv6 next hop, mixed families",
       {"tl0", P("10.66.0.2/32"), {P("10.8.0.0/16"), P("fd00::/8")}, {A("198.51.100.7"), A("2001:db8:2::5")},
        {A("fd00::53")}, 9000, {}},
       {"ip addr add 10.66.0.2/32 dev tl0", "ip link set tl0 up mtu 9000", "ip route get 198.51.100.7",
        "ip route replace 198.51.100.7/32 via inet6 fe80::1 dev eth1", "ip -6 route get 2001:db8:2::5",
        "ip -6 route replace 2001:db8:2::5/128 via fe80::1 dev eth0", "ip route add 10.8.0.0/16 dev tl0",
        "ip -6 route add fd00::/8 dev tl0", "resolvectl dns tl0 fd00::53", "resolvectl domain tl0 ~."},
       {"ip route del 198.51.100.7/32 via inet6 fe80::1 dev eth1",
        "ip -6 route del 2001:db8:2::5/128 via fe80::1 dev eth0", "ip link del tl0"}},
      {"the address's own network is routed by the kernel already",
       {"tl0", P("10.66.0.2/24"), {P("10.66.0.9/24"), P("10.67.0.0/16")}, {}, {}, 0, {}},
       {"ip addr add 10.66.0.2/24 dev tl0", "ip link set tl0 up mtu 1420", "ip route add 10.67.0.0/16 dev tl0"},
       {"ip link del tl0"}},
      {"a single address has no network route of its own",
       {"tl0", P("10.66.0.2/32"), {P("10.66.0.2/32")}, {}, {}, 0, {}},
       {"ip addr add 10.66.0.2/32 dev tl0", "ip link set tl0 up mtu 1420", "ip route add 10.66.0.2/32 dev tl0"},
       {"ip link del tl0"}},
      {"ipv6 own network",
       {"tl0", P("fd00:66::2/64"), {P("fd00:66::/64"), P("fd00:67::/64")}, {}, {}, 0, {}},
       {"ip addr add fd00:66::2/64 dev tl0", "ip link set tl0 up mtu 1420", "ip -6 route add fd00:67::/64 dev tl0"},
       {"ip link del tl0"}},
      {"nothing to route",
       {"tl0", P("10.66.0.2/24"), {}, {}, {}, 0, {}},
       {"ip addr add 10.66.0.2/24 dev tl0", "ip link set tl0 up mtu 1420"},
       {"ip link del tl0"}},
  };
  // Not const, since each case gets its own log function before it is applied.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Recorder>();
    // Only the route lookups need an answer with text in it. The other commands are missing from
    // the table and so succeed with empty output.
    AnswerRoutes(*r);
    Logs logs;
    c.cfg.Logf = logs.Func();
    auto undo = Apply(r, c.cfg);
    ASSERT_TRUE(undo) << undo.error().text();
    EXPECT_EQ(r->calls, c.want);
    EXPECT_TRUE(logs.lines.empty());
    // Apply's own commands are dropped here, so that what follows holds just those of the undo:
    // the endpoint routes in the order they were added, then the interface. The tunnel routes need
    // no command, as the kernel removes them with the interface.
    r->calls.clear();
    EXPECT_FALSE((*undo)());
    EXPECT_EQ(r->calls, c.wantUndo);
  }
}

// The configuration is checked before the first command, so a refused one leaves nothing behind to
// clean up. An IPv4 prefix length of 33 is invalid because an address has only 32 bits, and a
// negative MTU is refused while 0 is accepted elsewhere as the default.
TEST(Apply, ChecksRunNothing) {
  struct Case {
    Config cfg;
    const char* err;
  } cases[] = {
      {{"", P("10.66.0.2/24"), {}, {}, {}, 0, {}}, "netcfg: empty interface name"},
      {{"tl0", base::Prefix(), {}, {}, {}, 0, {}}, "netcfg: invalid tunnel address"},
      {{"tl0", base::Prefix(A("10.66.0.2"), 33), {}, {}, {}, 0, {}}, "netcfg: invalid tunnel address"},
      {{"tl0", P("10.66.0.2/24"), {}, {}, {}, -1, {}}, "netcfg: invalid MTU -1"},
      // the interface name is checked before the address
      {{"", base::Prefix(), {}, {}, {}, -5, {}}, "netcfg: empty interface name"},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<Recorder>();
    auto undo = Apply(r, c.cfg);
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error().text(), c.err);
    // An empty list also shows that no cleanup ran: there is not even an "ip link del" for an
    // interface that was never touched.
    EXPECT_TRUE(r->calls.empty());
  }
}

// A configuration that reaches every step: two endpoints, a default route, DNS.
Config Full() {
  // One endpoint has an IPv4 gateway and the other an IPv6 one, so their routes are easy to tell
  // apart in the expected lists. A full run takes ten commands: address, link, two lookups with
  // two host routes, two halves of the default route, and two for DNS.
  return {"tl0", P("10.66.0.2/24"), {P("0.0.0.0/0")}, {A("203.0.113.5"), A("198.51.100.7")}, {A("10.66.0.1")}, 0, {}};
}

// Each case breaks one step and expects the commands up to and including the broken one, followed
// by the cleanup. Only host routes that were really added are deleted: when rep2 fails, del1 runs
// but del2 does not. The interface is deleted in all cases, even when the very first command
// failed.
TEST(Apply, FailureUndoesWhatWasAdded) {
  // The whole command lines serve both as keys for the recorder's answers and as expected calls,
  // so the two cannot drift apart.
  const std::string addr = "ip addr add 10.66.0.2/24 dev tl0", link = "ip link set tl0 up mtu 1420",
                    get1 = "ip route get 203.0.113.5", rep1 = "ip route replace 203.0.113.5/32 via 192.0.2.1 dev eth0",
                    get2 = "ip route get 198.51.100.7",
                    rep2 = "ip route replace 198.51.100.7/32 via inet6 fe80::1 dev eth1",
                    del1 = "ip route del 203.0.113.5/32 via 192.0.2.1 dev eth0",
                    del2 = "ip route del 198.51.100.7/32 via inet6 fe80::1 dev eth1",
                    lo = "ip route add 0.0.0.0/1 dev tl0", hi = "ip route add 128.0.0.0/1 dev tl0",
                    linkDel = "ip link del tl0";
  struct Case {
    const char* name;
    // Runs after AnswerRoutes, which lets a case replace one of the ordinary route answers with a
    // broken one.
    std::function<void(Recorder&)> setup;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"address",
       [&](Recorder& r) { r.Fail(addr, addr + ": exit status 2: RTNETLINK answers: File exists"); },
       {addr, linkDel},
       addr + ": exit status 2: RTNETLINK answers: File exists"},
      {"link",
       [&](Recorder& r) { r.Fail(link, link + ": exit status 1"); },
       {addr, link, linkDel},
       link + ": exit status 1"},
      {"route query of the second endpoint",
       [&](Recorder& r) { r.Fail(get2, get2 + ": exit status 2: RTNETLINK answers: Network is unreachable"); },
       {addr, link, get1, rep1, get2, del1, linkDel},
       get2 + ": exit status 2: RTNETLINK answers: Network is unreachable"},
      {"route answer without a device",
       [&](Recorder& r) { r.Answer(get2, "198.51.100.7 via 192.0.2.1 src 192.0.2.2 uid 0\n    cache <dev>\n"); },
       {addr, link, get1, rep1, get2, del1, linkDel},
       "endpoint 198.51.100.7: ip route get: no device in \"198.51.100.7 via 192.0.2.1 src 192.0.2.2 uid 0\""},
      {"route answer with a bad gateway",
       [&](Recorder& r) { r.Answer(get1, "203.0.113.5 via nonsense dev eth0"); },
       {addr, link, get1, linkDel},
       "endpoint 203.0.113.5: ip route get: bad gateway \"nonsense\""},
      {"host route of the second endpoint",
       [&](Recorder& r) { r.Fail(rep2, rep2 + ": exit status 2: Error: inet address is expected"); },
       {addr, link, get1, rep1, get2, rep2, del1, linkDel},
       rep2 + ": exit status 2: Error: inet address is expected"},
      {"second half of the default route",
       [&](Recorder& r) { r.Fail(hi, hi + ": exit status 2: RTNETLINK answers: File exists"); },
       {addr, link, get1, rep1, get2, rep2, lo, hi, del1, del2, linkDel},
       hi + ": exit status 2: RTNETLINK answers: File exists"},
      {"cleanup failures are added, a missing interface is not one",
       [&](Recorder& r) {
         // The failure that stops Apply comes first in the final text; the cleanup's failures
         // follow in brackets.
         r.Fail(lo, lo + ": exit status 2: RTNETLINK answers: File exists");
         r.Fail(del1, del1 + ": exit status 2: RTNETLINK answers: No such process");
         // "Cannot find device" means the interface is already gone, which is what the cleanup
         // wants. The command still appears in the expected calls, but its error does not appear
         // in the text.
         r.Fail(linkDel, linkDel + ": exit status 1: Cannot find device \"tl0\"");
       },
       {addr, link, get1, rep1, get2, rep2, lo, del1, del2, linkDel},
       lo + ": exit status 2: RTNETLINK answers: File exists (cleanup: " + del1 +
           ": exit status 2: RTNETLINK answers: No such process)"},
      {"several cleanup failures, one per line",
       [&](Recorder& r) {
         // The texts are joined with newlines in the order the commands ran, and a failing
         // deletion does not keep the later ones from running.
         r.Fail(lo, "boom");
         r.Fail(del1, "del1 failed");
         r.Fail(del2, "del2 failed");
         // The same command as in the case before, but this message does not say that the device
         // is missing, so it is reported.
         r.Fail(linkDel, linkDel + ": exit status 2: RTNETLINK answers: Operation not permitted");
       },
       {addr, link, get1, rep1, get2, rep2, lo, del1, del2, linkDel},
       "boom (cleanup: del1 failed\ndel2 failed\n" + linkDel +
           ": exit status 2: RTNETLINK answers: Operation not permitted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Recorder>();
    AnswerRoutes(*r);
    c.setup(*r);
    Logs logs;
    Config cfg = Full();
    cfg.Logf = logs.Func();
    auto undo = Apply(r, cfg);
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error().text(), c.err);
    EXPECT_EQ(r->calls, c.want);
    // Failures reach the caller through the returned error alone, cleanup failures included;
    // nothing is logged a second time.
    EXPECT_TRUE(logs.lines.empty());
  }
}

// Adding the cleanup text must not replace the error object. Callers look for the cause with
// base::Is, so it has to be found even when the message has grown a "(cleanup: ...)" part.
TEST(Apply, FailedCommandKeepsItsErrorIdentity) {
  static const base::Error ErrSpecial = base::Sentinel("special");
  auto r = std::make_shared<Recorder>();
  AnswerRoutes(*r);
  // Set directly in the table because Fail builds a new error from text, in which base::Is could
  // not find ErrSpecial.
  r->answers["ip route add 0.0.0.0/1 dev tl0"] = RunOutput{"", base::Wrap(ErrSpecial, "ip route add")};
  r->Fail("ip link del tl0", "ip link del tl0: exit status 2: busy");
  auto undo = Apply(r, Full());
  ASSERT_FALSE(undo);
  EXPECT_TRUE(base::Is(undo.error(), ErrSpecial));
  EXPECT_EQ(undo.error().text(), "ip route add: special (cleanup: ip link del tl0: exit status 2: busy)");
}

// A failing resolvectl does not make Apply fail or roll back: it returns an undo function and
// writes one log line. When the first of the two commands fails the second is not tried, which is
// why the first case expects the "dns" line to be the last call.
TEST(Apply, DNSFailuresAreOnlyLogged) {
  struct Case {
    const char* failing;
    std::vector<std::string> wantTail;
    std::string wantLog;
  } cases[] = {
      {"resolvectl dns tl0 10.66.0.1",
       {"resolvectl dns tl0 10.66.0.1"},
       "netcfg: setting DNS on tl0 failed (continuing without tunnel DNS): dns failed"},
      {"resolvectl domain tl0 ~.",
       {"resolvectl dns tl0 10.66.0.1", "resolvectl domain tl0 ~."},
       "netcfg: setting DNS routing domain on tl0 failed: dns failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    auto r = std::make_shared<Recorder>();
    AnswerRoutes(*r);
    r->Fail(c.failing, "dns failed");
    Logs logs;
    Config cfg = Full();
    cfg.Logf = logs.Func();
    auto undo = Apply(r, cfg);
    ASSERT_TRUE(undo) << undo.error().text();
    // Guards the next check, which steps back from the end of the list and would leave it if fewer
    // commands had been recorded.
    ASSERT_GE(r->calls.size(), c.wantTail.size());
    EXPECT_EQ(std::vector<std::string>(r->calls.end() - c.wantTail.size(), r->calls.end()), c.wantTail);
    EXPECT_EQ(logs.lines, std::vector<std::string>{c.wantLog});
    // the DNS settings are not undone one by one
    r->calls.clear();
    EXPECT_FALSE((*undo)());
    EXPECT_EQ(r->calls, (std::vector<std::string>{"ip route del 203.0.113.5/32 via 192.0.2.1 dev eth0",
                                                  "ip route del 198.51.100.7/32 via inet6 fe80::1 dev eth1",
                                                  "ip link del tl0"}));
  }
}

// The undo does its work on the first call and keeps the result. Later calls return the same error
// without running commands, so a caller may invoke it on several exit paths.
TEST(Undo, RunsOnceAndRepeatsItsResult) {
  auto r = std::make_shared<Recorder>();
  AnswerRoutes(*r);
  auto undo = Apply(r, Full());
  ASSERT_TRUE(undo);
  r->calls.clear();
  // Set after Apply has succeeded, so only the undo meets these failures. The first deletion
  // failing must not stop the other two, hence three calls and two joined messages.
  r->Fail("ip route del 203.0.113.5/32 via 192.0.2.1 dev eth0", "first failed");
  r->Fail("ip link del tl0", "ip link del tl0: exit status 2: RTNETLINK answers: Operation not permitted");
  const std::string want =
      "first failed\nip link del tl0: exit status 2: RTNETLINK answers: Operation not permitted";
  base::Error first = (*undo)();
  EXPECT_EQ(first.text(), want);
  EXPECT_EQ(r->calls.size(), 3u);
  r->answers.clear();  // a second call would now succeed, if it ran anything
  EXPECT_EQ((*undo)().text(), want);
  // A copy has to share the "already done" state and the stored error with the function it was
  // copied from; otherwise it would run the three commands again.
  UndoFunc copy = *undo;
  EXPECT_EQ(copy().text(), want);
  EXPECT_EQ(r->calls.size(), 3u);
}

// Eight threads call copies of one undo function. Each must get the stored error, so a thread that
// arrives while the work is going on has to wait for its end instead of returning early with no
// error.
TEST(Undo, ConcurrentCallsRunOnce) {
  auto r = std::make_shared<Recorder>();
  AnswerRoutes(*r);
  auto undo = Apply(r, Full());
  ASSERT_TRUE(undo);
  size_t before = r->calls.size();
  r->Fail("ip link del tl0", "link del failed");
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own element of results, so the vector needs no lock. The threads
    // are joined when the enclosing block ends, before the results are read.
    for (auto& res : results) threads.emplace_back([&res, u = *undo] { res = u().text(); });
  }
  for (const auto& res : results) EXPECT_EQ(res, "link del failed");
  // Two host routes and the interface make three deletions, however many threads called.
  EXPECT_EQ(r->calls.size(), before + 3);
}

// The interface is first looked up with "ip link show" and deleted only if that succeeds. One that
// is missing at the lookup, or vanishes between the two commands, counts as success; another
// deletion failure is returned with the interface name in front.
TEST(RemoveStale, Table) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> setup;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"no such interface",
       [](Recorder& r) { r.Fail("ip link show tl0", "ip link show tl0: exit status 1: Device \"tl0\" does not exist."); },
       {"ip link show tl0"},
       ""},
      {"left over", [](Recorder&) {}, {"ip link show tl0", "ip link del tl0"}, ""},
      {"gone meanwhile",
       [](Recorder& r) { r.Fail("ip link del tl0", "ip link del tl0: exit status 1: Cannot find device \"tl0\""); },
       {"ip link show tl0", "ip link del tl0"},
       ""},
      {"cannot delete",
       [](Recorder& r) {
         r.Fail("ip link del tl0", "ip link del tl0: exit status 2: RTNETLINK answers: Operation not permitted");
       },
       {"ip link show tl0", "ip link del tl0"},
       "remove stale interface tl0: ip link del tl0: exit status 2: RTNETLINK answers: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain local object is enough because RemoveStale takes the runner by reference. Apply is
    // given a shared pointer, as its undo function runs commands after Apply has returned.
    Recorder r;
    c.setup(r);
    // No error is expected to have an empty text, so success and failure cases share this one
    // comparison.
    EXPECT_EQ(RemoveStale(r, "tl0").text(), c.err);
    EXPECT_EQ(r.calls, c.want);
  }
}

// Only the first line that is not blank is read, split at spaces and tabs. After "via" a family
// word, inet or inet6, is skipped: "via inet6 fe80::1 dev eth1" gives gateway fe80::1 and device
// eth1. A device is required, while a missing gateway is fine and means that the destination is
// reached directly.
TEST(ParseRouteGet, Table) {
  struct Case {
    const char* out;
    const char* gw;  // "" for none
    const char* dev;
    const char* err;  // null: success
  } cases[] = {
      {"203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 0 \n    cache \n", "192.0.2.1", "eth0", nullptr},
      {"192.0.2.9 dev eth0 src 192.0.2.2 uid 0 \n    cache \n", "", "eth0", nullptr},
      {"198.51.100.7 via inet6 fe80::1 dev eth1 src 192.0.2.2 uid 0\n", "fe80::1", "eth1", nullptr},
      {"2001:db8::5 via inet 192.0.2.1 dev eth0\n", "192.0.2.1", "eth0", nullptr},
      {"2001:db8:2::5 from :: via fe80::1 dev wlp3s0 proto ra src 2001:db8:1::2 metric 1024 pref medium\n", "fe80::1",
       "wlp3s0", nullptr},
      {"\n\n  local 127.0.0.1 dev lo src 127.0.0.1 uid 0 \n    cache <local> \n", "", "lo", nullptr},
      // a later dev or via overrides an earlier one; the second line is not read
      {"10.0.0.1 dev a via 10.9.9.9 dev b via 10.8.8.8\n dev c via 1.1.1.1", "10.8.8.8", "b", nullptr},
      {"10.0.0.1\tvia\t10.0.0.254\tdev\teth0", "10.0.0.254", "eth0", nullptr},
      {"10.0.0.1 via 10.0.0.254 src 10.0.0.2\n dev eth0", "", "", "ip route get: no device in \"10.0.0.1 via 10.0.0.254 src 10.0.0.2\""},
      {"", "", "", "ip route get: no device in \"\""},
      {"10.0.0.1 via 10.0.0.254 dev", "", "", "ip route get: missing device after dev"},
      {"10.0.0.1 dev eth0 via", "", "", "ip route get: missing gateway after via"},
      {"10.0.0.1 dev eth0 via inet6", "", "", "ip route get: missing gateway after via"},
      {"10.0.0.1 via eth0 dev eth0", "", "", "ip route get: bad gateway \"eth0\""},
      {"10.0.0.1 via inet6 \"x\" dev eth0", "", "", "ip route get: bad gateway \"\\\"x\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = ParseRouteGet(c.out);
    // For error cases only the message is compared; their gw and dev columns are left empty and
    // not looked at.
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Dev, c.dev);
    // An empty column stands for a route without a gateway, which the parser must leave as an
    // invalid address.
    if (*c.gw)
      EXPECT_EQ(r->Gateway.ToString(), c.gw);
    else
      EXPECT_FALSE(r->Gateway.valid());
  }
}

// A default route becomes two /1 halves. Being more specific, they win over an existing /0 route
// without replacing it, so that route is still there once the tunnel is gone. Other prefixes come
// back alone with their host bits cleared: in 2001:db8:abcd:12::1/60 the fourth group keeps its
// upper 12 bits, so 0x0012 becomes 0x0010.
TEST(SplitDefault, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"0.0.0.0/0", {"0.0.0.0/1", "128.0.0.0/1"}},
      {"::/0", {"::/1", "8000::/1"}},
      {"10.1.2.3/8", {"10.0.0.0/8"}},
      {"192.0.2.77/32", {"192.0.2.77/32"}},
      {"2001:db8:abcd:12::1/60", {"2001:db8:abcd:10::/60"}},
      // a default route given with host bits is still a default route
      {"1.2.3.4/0", {"0.0.0.0/1", "128.0.0.0/1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : splitDefault(P(c.in))) got.push_back(p.ToString());
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// Standard output and standard error arrive in one string, unchanged. The failure text is the
// command line, the exit status or signal, and the output with outer blanks trimmed, or no third
// part if nothing is left after trimming. LC_ALL and LANG are set to C, which keeps tool messages
// untranslated; Apply and RemoveStale tell a missing interface from other failures by such text.
TEST(ExecRunner, OutputAndFailureTexts) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string err;
  } cases[] = {
      {"sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {"sh", {"-c", "echo \"$LC_ALL $LANG\""}, "C C\n", ""},
      {"sh",
       {"-c", "echo '  why it failed '; exit 3"},
       "  why it failed \n",
       "sh -c echo '  why it failed '; exit 3: exit status 3: why it failed"},
      {"sh", {"-c", "echo; exit 1"}, "\n", "sh -c echo; exit 1: exit status 1"},
      {"sh", {"-c", "kill -TERM $$"}, "", "sh -c kill -TERM $$: signal: terminated"},
      {"tl-no-such-program", {"a", "b"}, "", "tl-no-such-program a b: exec tl-no-such-program: no such file or directory"},
  };
  execRunner r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.program : c.args.back());
    auto out = r.Run(c.program, c.args);
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.err.text(), c.err);
  }
}

TEST(ExecRunner, ChildGetsDefaultSignalState) {
  // The daemon blocks and ignores signals for its own handling; a child must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked signal and an ignored one are both inherited by a new program unless the runner
  // resets them, so one of each is set up before the child starts.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  execRunner r;
  // grep prints the state of its own process, which it received through the shell, so this shows
  // what a program started by the runner really sees.
  auto out = r.Run("sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"});
  // Both settings are put back before the first assertion on the result, because a failing ASSERT
  // returns at once and would leave them changed for the tests that follow.
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(out.err) << out.err.text();
  // The masks are hexadecimal. A key that is not found gives all bits set, so missing output fails
  // the checks below and cannot pass as an empty mask.
  auto mask = [&](const char* key) -> unsigned long long {
    auto at = out.output.find(key);
    if (at == std::string::npos) return ~0ull;
    return std::stoull(out.output.substr(at + std::strlen(key)), nullptr, 16);
  };
  // Signal n is bit n - 1 of the mask: an inherited block of SIGTERM (15) would show as 0x4000,
  // and an ignored SIGPIPE (13) as 0x1000 in the other mask.
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << out.output;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored in the child; the C library
  // of the child installs its own handlers for them when it needs them, and no program uses them.
  EXPECT_EQ(mask("SigIgn:\t") & ~((1ull << 31) | (1ull << 32)), 0u) << out.output;
}

}  // namespace
}  // namespace tessolink::netcfg
