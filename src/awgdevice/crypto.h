// Thin wrappers over libsodium and OpenSSL for the primitives the protocol names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessolink::awgdevice::crypto {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;

// Must be called once before anything else (idempotent, thread-safe).
bool Init();

void Wipe(void* p, size_t n);
void RandomBytes(void* p, size_t n);
uint32_t RandomU32();
// Uniform in [0, upper).
uint32_t RandomBelow(uint32_t upper);

// HASH(a || b), BLAKE2s-256.
void Hash(uint8_t out[kHashLen], std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// Keyed BLAKE2s with a 16-byte output.
void Mac(uint8_t out[kMacLen], std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-BLAKE2s.
void Hmac(uint8_t out[kHashLen], std::span<const uint8_t> key, std::span<const uint8_t> a,
          std::span<const uint8_t> b = {});
// HKDF over HMAC-BLAKE2s; out2 and out3 may be null.
void Kdf(std::span<const uint8_t> chaining_key, std::span<const uint8_t> input, uint8_t* out1, uint8_t* out2,
         uint8_t* out3);

// X25519. false when the result is all zeros (low-order point).
bool Dh(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]);
void PublicKey(uint8_t pub[kKeyLen], const uint8_t priv[kKeyLen]);
void GeneratePrivate(uint8_t priv[kKeyLen]);

// ChaCha20-Poly1305 (IETF) with nonce 0^32 || LE64(counter). out has len + 16 bytes.
void Seal(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
          const uint8_t* ad, size_t adlen);
// in has len bytes including the tag; out gets len - 16 bytes.
bool Open(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
          const uint8_t* ad, size_t adlen);
// XChaCha20-Poly1305.
void XSeal(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
           size_t len, const uint8_t* ad, size_t adlen);
bool XOpen(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
           size_t len, const uint8_t* ad, size_t adlen);

// SipHash-2-4 of data under a 16-byte key: a hash for tables whose keys come from outside.
uint64_t ShortHash(const uint8_t key[16], const uint8_t* data, size_t len);

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n);
bool IsZero(const uint8_t* p, size_t n);

}  // namespace tessolink::awgdevice::crypto
