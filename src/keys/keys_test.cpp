/*
 * Tests key generation, storage and rotation against published X25519 vectors and the state left
 * on disk. Generation is made repeatable by injecting a random source that returns chosen bytes.
 * Storage tests put a temporary directory into a given state, call LoadOrCreate or Rotate, then
 * check the returned pair or error and often the files too. Error texts are compared word for
 * word, so rewording one in the implementation means changing it here as well.
 */
#include "keys/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/strings.h"
#include "base/testutil.h"

namespace tessolink::keys {
namespace {

using namespace base::testutil;

std::vector<uint8_t> Hex(std::string_view s) { return base::HexDecode(s).value(); }
std::string B64(std::string_view hex) { return base::Base64Encode(Hex(hex)); }

// Holds its own copy of the bytes, so the result may outlive the argument. The copy is bounded by
// bytes, not by out, so bytes must not be longer than the buffer asked for. A default Error means
// success.
RandomFunc Fixed(std::vector<uint8_t> bytes) {
  return [bytes](std::span<uint8_t> out) {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return base::Error();
  };
}

// RFC 7748, section 6.1.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// The tests' own X25519 clamping: the low three bits of the first byte and the top bit of the last
// are cleared, and the last byte's bit 6 is set. For kAlicePriv, 0x77 becomes 0x70 and 0x2a
// becomes 0x6a.
std::vector<uint8_t> Clamp(std::vector<uint8_t> k) {
  k[0] &= 0xF8;
  k[31] = (k[31] & 0x7F) | 0x40;
  return k;
}

TEST(Generate, MatchesTheRfc7748VectorsAndClamps) {
  for (auto [priv, pub] : {std::pair{kAlicePriv, kAlicePub}, std::pair{kBobPriv, kBobPub}}) {
    auto p = Generate(Fixed(Hex(priv)));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Public, B64(pub));
    // The private key is expected in clamped form, not as the raw random bytes. Its 32 bytes
    // encode to 11 groups of 4 characters, hence 44.
    EXPECT_EQ(p->Private, base::Base64Encode(Clamp(Hex(priv))));
    EXPECT_EQ(p->Private.size(), 44u);
  }
  // All ones: every bit the clamping touches is set, so each must be cleared or set.
  auto p = Generate(Fixed(std::vector<uint8_t>(32, 0xFF)));
  ASSERT_TRUE(p);
  auto raw = base::Base64Decode(p->Private).value();
  EXPECT_EQ(raw[0], 0xF8);
  EXPECT_EQ(raw[31], 0x7F);
  // A byte in the middle must come through unchanged.
  EXPECT_EQ(raw[15], 0xFF);
}

TEST(Generate, SystemRandomGivesDistinctValidPairs) {
  auto a = Generate(), b = Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Private, b->Private);
  auto raw = base::Base64Decode(a->Private).value();
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(raw[0] & 7, 0);
  // Mask 0xC0 looks at the top two bits: bit 7 must be clear and bit 6 set, leaving 0x40.
  EXPECT_EQ(raw[31] & 0xC0, 0x40);
  uint8_t pub[32];
  // Derives the public key again from the private key that was returned, which shows that the two
  // halves belong together.
  ASSERT_EQ(crypto_scalarmult_base(pub, raw.data()), 0);
  EXPECT_EQ(a->Public, base::Base64Encode(pub));
}

TEST(Generate, RandomFailureIsWrapped) {
  auto p = Generate([](std::span<uint8_t>) { return base::New("entropy gone"); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "generate key: entropy gone");
}

TEST(LoadOrCreate, CreatesThePairOnceAndThenReturnsIt) {
  TempDir d;
  // Under this umask, default creation modes would give 0755 directories and 0644 files, so the
  // exact 0700 and 0600 below show that the modes are restricted explicitly.
  ScopedUmask um(022);
  std::string dir = d / "users/1000";
  auto p = LoadOrCreate(dir);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(Mode(d / "users"), 0700);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(List(dir), (std::set<std::string>{"private.key", "public.key"}));
  for (const char* name : {"private.key", "public.key"}) {
    std::string text = ReadFile(dir + "/" + name);
    // 44 characters of base64 plus the newline.
    EXPECT_EQ(text.size(), 45u) << name;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(Mode(dir + "/" + name), 0600) << name;
  }
  EXPECT_EQ(ReadFile(dir + "/private.key"), p->Private + "\n");
  EXPECT_EQ(ReadFile(dir + "/public.key"), p->Public + "\n");

  // Fresh generation would give a different private key, so equality shows that the stored pair
  // was read back.
  auto again = LoadOrCreate(dir);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Private, p->Private);
  EXPECT_EQ(again->Public, p->Public);
}

TEST(LoadOrCreate, ReadsStoredVectorAndAcceptsWhiteSpaceAndOpenPublicKey) {
  TempDir d;
  // White space around the base64 is tolerated in both files. Mode 0644 is accepted for
  // public.key, while private.key has to be 0600 here.
  WriteFile(d / "private.key", "  " + B64(kAlicePriv) + "\n\n", 0600);
  WriteFile(d / "public.key", "\t" + B64(kAlicePub) + " ", 0644);
  auto p = LoadOrCreate(d.path());
  ASSERT_TRUE(p) << p.error().text();
  // The stored scalar is unclamped (its low bits are set); it is returned as stored, and its public key is
  // that of the clamped scalar.
  EXPECT_EQ(Hex(kAlicePriv)[0] & 7, 7);
  EXPECT_EQ(p->Private, B64(kAlicePriv));
  EXPECT_EQ(p->Public, B64(kAlicePub));
}

TEST(LoadOrCreate, HalfAPairIsRefusedAndLeftAlone) {
  for (const char* present : {"private.key", "public.key"}) {
    TempDir d;
    // The same text is stored under either name, since the refusal depends on which files exist
    // and not on their content.
    WriteFile(d / present, B64(kAlicePriv) + "\n");
    auto p = LoadOrCreate(d.path());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(),
              "key state inconsistent: only one of private.key and public.key exists in " + d.path());
    EXPECT_EQ(List(d.path()), std::set<std::string>{present});
  }
}

TEST(LoadOrCreate, InsecurePrivateKeyIsRefused) {
  TempDir d;
  WriteFile(d / "private.key", B64(kAlicePriv) + "\n", 0640);
  WriteFile(d / "public.key", B64(kAlicePub) + "\n");
  auto p = LoadOrCreate(d.path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), d / "private.key" + " has insecure permissions 0640; expected 0600");

  // Through a symbolic link, the target's mode counts.
  ASSERT_EQ(::rename((d / "private.key").c_str(), (d / "real").c_str()), 0);
  // private.key is now a link to the renamed file, which still has mode 0640. Changing the target
  // alone to 0600 is then enough for the pair to load.
  ASSERT_EQ(::symlink("real", (d / "private.key").c_str()), 0);
  EXPECT_EQ(LoadOrCreate(d.path()).error().text(),
            d / "private.key" + " has insecure permissions 0640; expected 0600");
  ::chmod((d / "real").c_str(), 0600);
  EXPECT_TRUE(LoadOrCreate(d.path()));
}

TEST(LoadOrCreate, MismatchedPublicKeyIsRefusedWithoutShowingTheKey) {
  TempDir d;
  WriteFile(d / "private.key", B64(kAlicePriv) + "\n");
  WriteFile(d / "public.key", B64(kBobPub) + "\n");
  auto p = LoadOrCreate(d.path());
  ASSERT_FALSE(p);
  // Comparing the whole text also proves that neither key is quoted in it. The mismatching file
  // must stay as it was.
  EXPECT_EQ(p.error().text(), "public.key does not match the key derived from private.key");
  EXPECT_EQ(ReadFile(d / "public.key"), B64(kBobPub) + "\n");
}

TEST(LoadOrCreate, MalformedKeyFiles) {
  std::string good = B64(kAlicePriv);
  // Three bytes of 0xFB encode as "+/v7", so both characters that differ in the URL-safe alphabet
  // occur and get replaced below.
  std::string urlSafe = base::Base64Encode(std::vector<uint8_t>(32, 0xFB));  // "+" and "/" throughout
  std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  // Same bytes, but the unused low bits of the last character set.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string stray = good;
  // 32 bytes are 256 bits: 42 characters carry 252 and the one at index 42 carries the last 4,
  // leaving two spare bits that are zero in good. Flipping the lowest gives text that a lenient
  // decoder would take for the same key.
  stray[42] = alphabet[alphabet.find(stray[42]) ^ 1];
  std::string bad[] = {
      stray,
      base::Base64Encode(std::vector<uint8_t>(31, 1)),
      base::Base64Encode(std::vector<uint8_t>(33, 1)),
      urlSafe,
      good.substr(0, 43),  // padding missing
      "",
      "not base64 at all!",
  };
  for (const std::string& b : bad) {
    // Each bad text is tried in both files while the other holds its matching valid key, so the
    // error has to name the file that is really malformed.
    for (const char* which : {"private.key", "public.key"}) {
      TempDir d;
      WriteFile(d / "private.key", std::string(which) == "private.key" ? b : good);
      WriteFile(d / "public.key", std::string(which) == "public.key" ? b : B64(kAlicePub));
      auto p = LoadOrCreate(d.path());
      ASSERT_FALSE(p) << which << " " << b;
      EXPECT_EQ(p.error().text(), std::string(which) + " is not a valid base64 32-byte key") << b;
    }
  }
}

TEST(LoadOrCreate, DanglingLinkAtAKeyNameIsReplacedNotFollowed) {
  TempDir d;
  // The link's target does not exist, so the directory counts as having no keys. Creating
  // public.key by writing through the link would make "planted" appear; a regular file must take
  // the link's place instead.
  ASSERT_EQ(::symlink((d / "planted").c_str(), (d / "public.key").c_str()), 0);
  auto p = LoadOrCreate(d.path());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(Exists(d / "planted"));
  EXPECT_TRUE(IsRegular(d / "public.key"));
  EXPECT_EQ(ReadFile(d / "public.key"), p->Public + "\n");
}

TEST(LoadOrCreate, UnwritableDirectoryFailsBeforeAnyKeyExists) {
  TempDir d;
  // Others may enter and list both directories but not write to them. The expected error comes
  // from creating a temporary file, so the failure precedes either key name, and the listing must
  // be empty.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "keys").c_str(), 0755), 0);
  std::string got = AsNobody([&] {
    auto p = LoadOrCreate(d / "keys");
    return p ? std::string("ok") : p.error().text();
  });
  EXPECT_EQ(got, "create temp file: permission denied");
  EXPECT_EQ(List(d / "keys"), std::set<std::string>{});
}

TEST(Rotate, ReplacesThePairAndRepairsHalfStates) {
  TempDir d;
  auto first = Rotate(d / "k");  // no keys yet: simply creates a pair
  ASSERT_TRUE(first) << first.error().text();
  auto second = Rotate(d / "k");
  ASSERT_TRUE(second);
  EXPECT_NE(second->Private, first->Private);
  EXPECT_EQ(LoadOrCreate(d / "k")->Public, second->Public);

  // With only private.key left, LoadOrCreate refuses the directory but Rotate recovers it. The new
  // private key must differ, so the leftover one is not reused.
  ASSERT_EQ(::unlink((d / "k/public.key").c_str()), 0);
  ASSERT_FALSE(LoadOrCreate(d / "k"));
  auto third = Rotate(d / "k");
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE(third->Private, second->Private);
  EXPECT_EQ(List(d / "k"), (std::set<std::string>{"private.key", "public.key"}));
}

TEST(Rotate, RemovalFailureStopsAtOnce) {
  TempDir d;
  // A non-empty directory in place of public.key cannot be removed as a file. That private.key
  // survives shows that public.key is removed first and that an error there ends the rotation
  // before the private key is lost.
  ASSERT_EQ(::mkdir((d / "public.key").c_str(), 0700), 0);
  WriteFile(d / "public.key/x", "");
  WriteFile(d / "private.key", B64(kAlicePriv) + "\n");
  auto p = Rotate(d.path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "remove old public.key: is a directory");
  EXPECT_EQ(ReadFile(d / "private.key"), B64(kAlicePriv) + "\n");
}

// Goes through copy and move, by construction and by assignment. The moved-from b and c are not
// examined.
TEST(Pair, CopiesAndMovesKeepTheKeys) {
  Pair a(B64(kAlicePriv), B64(kAlicePub));
  Pair b = a;
  Pair c;
  c = b;
  Pair e(std::move(b));
  Pair f;
  f = std::move(c);
  EXPECT_EQ(e.Private, B64(kAlicePriv));
  EXPECT_EQ(f.Private, B64(kAlicePriv));
  EXPECT_EQ(f.Public, B64(kAlicePub));
  // An assignment that wiped the old private key before taking the new one would lose it when both
  // sides are the same object.
  f = f;
  EXPECT_EQ(f.Private, B64(kAlicePriv));
}

}  // namespace
}  // namespace tessolink::keys
