/*
 * Checks which address, prefix and host-port texts are accepted and how they print, including the
 * shortest IPv6 form. Refused inputs sit beside accepted ones, so a parser that becomes more
 * lenient fails here too.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace tessolink::base {
namespace {

TEST(NetIP, ParseAndPrintAddresses) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1.2.3.4%eth0", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->ToString(), c.out);
  }
  EXPECT_EQ(ParseAddr("::ffff:1.2.3.4")->Unmap().ToString(), "1.2.3.4");
  EXPECT_FALSE(ParseAddr(std::string_view("1.2.3.4\0x", 9)));
}

TEST(NetIP, Prefixes) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  // Parsing keeps the host bits; only Masked clears them.
  EXPECT_EQ(p->ToString(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().ToString(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*ParseAddr("10.255.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("11.0.0.1")));
  // A mapped address is IPv6, so an IPv4 prefix does not contain it until Unmap is applied.
  EXPECT_FALSE(p->Contains(*ParseAddr("::ffff:10.0.0.1")));
  EXPECT_EQ(ParsePrefix("2001:db8::1/33")->Masked().ToString(), "2001:db8::/33");
  EXPECT_EQ(ParsePrefix("0.0.0.0/0")->Masked().ToString(), "0.0.0.0/0");
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/-1", "::/129",
                          "fe80::1%eth0/64", "x/8"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
}

TEST(NetIP, AddrPortAndHostPort) {
  EXPECT_EQ(ParseAddrPort("1.2.3.4:51820")->ToString(), "1.2.3.4:51820");
  EXPECT_EQ(ParseAddrPort("[2001:db8::1]:443")->ToString(), "[2001:db8::1]:443");
  for (const char* bad : {"1.2.3.4", "1.2.3.4:70000", "[1.2.3.4]:5", "2001:db8::1:5", "1.2.3.4:"})
    EXPECT_FALSE(ParseAddrPort(bad)) << bad;
  std::string h, p;
  // A returned Error tests true when it holds a failure, so EXPECT_FALSE means the split
  // succeeded.
  EXPECT_FALSE(SplitHostPort("vpn.example.com:443", h, p));
  EXPECT_EQ(h, "vpn.example.com");
  EXPECT_EQ(p, "443");
  EXPECT_TRUE(SplitHostPort("vpn.example.com", h, p));
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace tessolink::base
