/*
 * Creates, stores, loads and replaces an X25519 key pair kept as two base64 text files.
 * LoadOrCreate decides by which files exist: with neither it generates and writes a pair, with
 * both it decodes them and checks that the public key follows from the private one. Rotate deletes
 * the files and takes the same path. Decoded keys live in KeyBytes, which wipes itself on every
 * return, while text copies are wiped by hand or by Pair.
 */
#include "keys/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "base/file.h"
#include "base/rand.h"
#include "base/strings.h"
#include "users/statefile.h"

namespace tessolink::keys {
namespace {

constexpr size_t kKeyLen = 32;

// 32 key bytes that are wiped when they go out of scope.
struct KeyBytes {
  uint8_t b[kKeyLen] = {};
  KeyBytes() = default;
  // Copying is disabled so that key bytes are not duplicated by accident.
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { sodium_memzero(b, sizeof b); }
  std::span<uint8_t> span() { return {b, kKeyLen}; }
  std::span<const uint8_t> span() const { return {b, kKeyLen}; }
};

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

void InitSodium() {
  // sodium_init returns 1 when the library is already set up, so repeated calls are fine; only a
  // negative result stops the process.
  if (sodium_init() < 0) __builtin_trap();
}

// Standard base64 of exactly 32 bytes (padded), white space around it ignored. Decoded
// straight into the wiped buffer so that no other copy of a private key is left behind.
bool DecodeKey(std::string_view text, KeyBytes& out) {
  text = base::TrimSpace(text);
  // 32 bytes make 11 groups of 4 characters. Texts of 31 and 33 bytes are also 44 long, so the
  // decoder's capacity limit and the len check below are still needed.
  constexpr size_t kTextLen = 44;
  if (text.size() != kTextLen) return false;
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may report success after a valid prefix, so end must be
  // compared with the end of the text. The null ignore list makes white space inside the key an
  // error.
  if (sodium_base642bin(out.b, kKeyLen, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != kKeyLen)
    return false;
  // libsodium also refuses stray bits in the last character, so one key has exactly one text.
  return true;
}

// libsodium clamps a copy of the scalar itself, so an unclamped stored key yields the same public
// key as its clamped form.
base::Error Derive(const KeyBytes& priv, KeyBytes& pub) {
  if (crypto_scalarmult_base(pub.b, priv.b) != 0)
    return base::Wrap(base::New("x25519 produced an invalid point"), "derive public key");
  return {};
}

base::Error ReadKey(const std::string& path, bool checkMode, KeyBytes& out) {
  std::string name = users::BaseName(path);
  auto data = users::ReadSecure(path, checkMode);
  if (!data) {
    // The file was there a moment ago; vanishing now is a failed read.
    if (users::IsNotExist(data.error())) return base::Wrapf(base::SysError("", ENOENT), "read {}", name);
    return data.error();
  }
  bool ok = DecodeKey(*data, out);
  // The file text is a copy of the key too, so it is wiped before the result of decoding is looked
  // at.
  Wipe(*data);
  if (!ok) return base::Errorf("{} is not a valid base64 32-byte key", name);
  return {};
}

base::Error WriteKey(const std::string& dir, std::string_view name, const std::string& text) {
  // This second copy of the key text is wiped below whether or not the write succeeded.
  std::string bytes = text + "\n";
  users::AtomicWriteOptions opts;
  opts.tempPrefix = ".tmp-key-";
  opts.renameContext = "rename key file";
  base::Error err = users::WriteAtomic(dir, name, bytes, opts);
  Wipe(bytes);
  return err;
}

// Whether path exists (following links); other lookup failures are errors naming the file.
base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A dangling link also gives ENOENT and so counts as a missing file.
  if (errno == ENOENT) return false;
  return base::Unexpected(base::Wrapf(base::SysError("", errno), "stat {}", users::BaseName(path)));
}

}  // namespace

Pair& Pair::operator=(const Pair& o) {
  if (this != &o) {
    // The old key is wiped first, because the assignment may free or reuse its buffer. The
    // self-check above keeps f = f from erasing its own key.
    Wipe(Private);
    Private = o.Private;
    Public = o.Public;
  }
  return *this;
}

Pair& Pair::operator=(Pair&& o) noexcept {
  if (this != &o) {
    Wipe(Private);
    Private = std::move(o.Private);
    Public = std::move(o.Public);
  }
  return *this;
}

Pair::~Pair() { Wipe(Private); }

base::Result<Pair> Generate() {
  return Generate([](std::span<uint8_t> out) {
    base::RandomBytes(out);
    return base::Error();
  });
}

base::Result<Pair> Generate(const RandomFunc& random) {
  InitSodium();
  KeyBytes priv;
  if (auto err = random(priv.span())) return base::Unexpected(base::Wrap(err, "generate key"));
  // Clamping clears the low three bits and the top bit and sets the one below it. A first byte of
  // 0x9B becomes 0x98, a last byte of 0x9B becomes 0x5B.
  priv.b[0] &= 0xF8;
  priv.b[31] &= 0x7F;
  priv.b[31] |= 0x40;
  KeyBytes pub;
  if (auto err = Derive(priv, pub)) return base::Unexpected(err);
  return Pair(base::Base64Encode(priv.span()), base::Base64Encode(pub.span()));
}

base::Result<Pair> LoadOrCreate(const std::string& dir) {
  InitSodium();
  if (auto err = base::MkdirAll(dir, 0700)) return base::Unexpected(base::Wrap(err, "create key dir"));
  std::string privPath = users::Join(dir, kPrivateKeyFile);
  std::string pubPath = users::Join(dir, kPublicKeyFile);
  auto havePriv = Exists(privPath);
  if (!havePriv) return base::Unexpected(havePriv.error());
  auto havePub = Exists(pubPath);
  if (!havePub) return base::Unexpected(havePub.error());

  if (!*havePriv && !*havePub) {
    auto pair = Generate();
    if (!pair) return pair;
    // public.key first: a failure in between leaves only public.key, refused as inconsistent until the
    // next rotation.
    if (auto err = WriteKey(dir, kPublicKeyFile, pair->Public)) return base::Unexpected(err);
    if (auto err = WriteKey(dir, kPrivateKeyFile, pair->Private)) return base::Unexpected(err);
    return pair;
  }
  if (*havePriv != *havePub)
    return base::Unexpected(base::Errorf("key state inconsistent: only one of {} and {} exists in {}",
                                         kPrivateKeyFile, kPublicKeyFile, dir));

  KeyBytes priv, storedPub, derived;
  // Only the private key's mode is checked; a public key readable by others is accepted.
  if (auto err = ReadKey(privPath, /*checkMode=*/true, priv)) return base::Unexpected(err);
  if (auto err = ReadKey(pubPath, /*checkMode=*/false, storedPub)) return base::Unexpected(err);
  if (auto err = Derive(priv, derived)) return base::Unexpected(err);
  if (sodium_memcmp(derived.b, storedPub.b, kKeyLen) != 0)
    return base::Unexpected(
        base::Errorf("{} does not match the key derived from {}", kPublicKeyFile, kPrivateKeyFile));
  // Encoding the decoded bytes again drops any white space the files had. The private key is not
  // clamped here but returned as stored.
  return Pair(base::Base64Encode(priv.span()), base::Base64Encode(storedPub.span()));
}

base::Result<Pair> Rotate(const std::string& dir) {
  // If public.key cannot be removed, private.key is left untouched. A failure on the second file
  // leaves half a pair, which LoadOrCreate refuses until a later Rotate succeeds.
  for (std::string_view name : {kPublicKeyFile, kPrivateKeyFile}) {
    std::string path = users::Join(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Unexpected(base::Wrapf(base::SysError("", errno), "remove old {}", name));
  }
  return LoadOrCreate(dir);
}

}  // namespace tessolink::keys
