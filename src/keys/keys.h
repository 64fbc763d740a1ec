#pragma once
// The device key pair of one local user: X25519, kept as private.key and public.key (standard base64 and
// a newline, mode 0600) in the user directory. The private key never leaves the daemon: it appears in no
// log and no error text, and every buffer that held it is wiped when it is dropped.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tessolink::keys {

inline constexpr std::string_view kPrivateKeyFile = "private.key";
inline constexpr std::string_view kPublicKeyFile = "public.key";

// Both keys as standard base64 of 32 bytes (44 characters). Private is wiped when the pair is dropped.
struct Pair {
  std::string Private;
  std::string Public;

  Pair() = default;
  Pair(std::string priv, std::string pub) : Private(std::move(priv)), Public(std::move(pub)) {}
  Pair(const Pair&) = default;
  Pair(Pair&&) noexcept = default;
  Pair& operator=(const Pair& o);
  Pair& operator=(Pair&& o) noexcept;
  ~Pair();
};

// Fills the buffer with random bytes or fails.
using RandomFunc = std::function<base::Error(std::span<uint8_t>)>;

// A fresh, clamped pair from the system's cryptographic random generator; nothing is written.
base::Result<Pair> Generate();
// The same from another source (failure: "generate key: %w").
base::Result<Pair> Generate(const RandomFunc& random);

// The pair stored in dir, created (directory included) when neither file exists. Refused: only one of
// the two files, a private.key with group/other bits, a key that is not base64 of 32 bytes, and a
// public.key that does not belong to the private key. Nothing is repaired.
base::Result<Pair> LoadOrCreate(const std::string& dir);

// Removes public.key, then private.key (missing is fine), then LoadOrCreate.
base::Result<Pair> Rotate(const std::string& dir);

}  // namespace tessolink::keys
