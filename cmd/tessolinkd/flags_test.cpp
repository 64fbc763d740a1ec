#include "flags.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon.h"

namespace tessolink::daemon {
namespace {

TEST(Flags, DefaultsAndForms) {
  options o;
  ASSERT_EQ(parseFlags({}, o).kind, ParseOutcome::kOK);
  EXPECT_EQ(o.stateDir, "/var/lib/tessolink");
  EXPECT_EQ(o.socket, "/run/tessolink/ctl.sock");
  EXPECT_EQ(o.iface, "tl0");
  EXPECT_EQ(o.group, "tessolink");
  EXPECT_FALSE(o.insecureHTTP);

  options p;
  ASSERT_EQ(parseFlags({"--state-dir", "/s", "-socket=/x.sock", "-iface", "-odd", "--allow-insecure-http",
                        "-version=false", "-group="},
                       p)
                .kind,
            ParseOutcome::kOK);
  EXPECT_EQ(p.stateDir, "/s");
  EXPECT_EQ(p.socket, "/x.sock");
  EXPECT_EQ(p.iface, "-odd");  // a text flag takes the next argument whatever it looks like
  EXPECT_TRUE(p.insecureHTTP);
  EXPECT_FALSE(p.showVersion);
  EXPECT_EQ(p.group, "");
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string lastLine;
    bool usage;
  } cases[] = {
      {{"extra"}, ParseOutcome::kUsageError, "tessolinkd: unexpected argument \"extra\"", false},
      {{"-version", "false"}, ParseOutcome::kUsageError, "tessolinkd: unexpected argument \"false\"", false},
      {{"--", "-version"}, ParseOutcome::kUsageError, "tessolinkd: unexpected argument \"-version\"", false},
      {{"-nope"}, ParseOutcome::kUsageError, "tessolinkd: flag provided but not defined: -nope", true},
      {{"-socket"}, ParseOutcome::kUsageError, "tessolinkd: flag needs an argument: -socket", true},
      {{"-version=maybe"}, ParseOutcome::kUsageError,
       "tessolinkd: invalid boolean value \"maybe\" for -version: parse error", true},
      {{"---x"}, ParseOutcome::kUsageError, "tessolinkd: bad flag syntax: ---x", true},
      {{"-proxy="}, ParseOutcome::kUsageError, "", false},
      {{"-proxy", "ftp://p:1"}, ParseOutcome::kUsageError, "", false},
      {{"-h"}, ParseOutcome::kHelp, "", true},
      {{"--help"}, ParseOutcome::kHelp, "", true},
  };
  for (const auto& c : cases) {
    options o;
    ParseOutcome r = parseFlags(c.args, o);
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    if (!c.lastLine.empty()) {
      EXPECT_NE(r.out.find(c.lastLine + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Usage of tessolinkd:") != std::string::npos, c.usage) << c.args[0];
    if (c.args[0].rfind("-proxy", 0) == 0) {
      EXPECT_EQ(r.out.rfind("tessolinkd: --proxy: ", 0), 0u) << r.out;
    }
  }
}

TEST(Flags, UsageText) {
  std::string u = UsageText();
  EXPECT_EQ(u.rfind("Usage of tessolinkd:\n  -allow-insecure-http\n    \tDEVELOPMENT ONLY:", 0), 0u) << u;
  EXPECT_NE(u.find("  -group string\n    \tgroup allowed to use the control socket (default \"tessolink\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -version\n    \tprint the version and exit\n"), std::string::npos);
  EXPECT_LT(u.find("-socket"), u.find("-state-dir"));
}

TEST(OsRelease, PrettyName) {
  char tmpl[] = "/tmp/tl-osrel-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"\"\nPRETTY_NAME='Second'\n", "Second"},
      {"  PRETTY_NAME=  Plain  \n", "Plain"},
      {"PRETTY_NAME=\"unbalanced'\n", "\"unbalanced'"},
      {"NAME=x\n", "Linux"},
  };
  for (const auto& c : cases) {
    std::ofstream(tmpl, std::ios::trunc) << c.text;
    EXPECT_EQ(osPrettyName(tmpl), c.want) << c.text;
  }
  unlink(tmpl);
  EXPECT_EQ(osPrettyName("/nonexistent/os-release"), "Linux");
}

TEST(Proxy, PasswordIsMaskedAndHidden) {
  EXPECT_EQ(maskProxy("http://user:secret@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(maskProxy("http://proxy:3128"), "http://proxy:3128");
  char a0[] = "tessolinkd", a1[] = "-proxy", a2[] = "http://u:pw@h:1", a3[] = "--proxy=https://v:top@h:2";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  hideProxyPassword(4, argv);
  EXPECT_STREQ(a2, "http://u:xx@h:1");
  EXPECT_STREQ(a3, "--proxy=https://v:xxx@h:2");
}

}  // namespace
}  // namespace tessolink::daemon
