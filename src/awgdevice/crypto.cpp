#include "awgdevice/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessolink::awgdevice::crypto {
namespace {

struct Providers {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
};

const Providers& P() {
  static const Providers p = [] {
    Providers r;
    r.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    r.blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    r.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!r.blake2s || !r.blake2smac || !r.hmac) std::abort();  // no way to speak the protocol at all
    return r;
  }();
  return p;
}

// Runs an EVP_MAC over up to two pieces of data; aborts on library failure, which only
// happens on allocation failure or a broken OpenSSL.
void RunMac(EVP_MAC* mac, const OSSL_PARAM* params, std::span<const uint8_t> key, std::span<const uint8_t> a,
            std::span<const uint8_t> b, uint8_t* out, size_t outlen) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) std::abort();
  size_t got = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            (a.empty() || EVP_MAC_update(ctx, a.data(), a.size()) == 1) &&
            (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
            EVP_MAC_final(ctx, out, &got, outlen) == 1 && got == outlen;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
}

}  // namespace

bool Init() {
  static const bool ok = [] {
    // sodium_init returns 1 when the library is already set up, so a negative value is the
    // failure. Calling P() here makes an OpenSSL without these algorithms abort at the start
    // rather than at the first handshake.
    if (sodium_init() < 0) return false;
    (void)P();
    return true;
  }();
  return ok;
}

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }
void RandomBytes(void* p, size_t n) { randombytes_buf(p, n); }
uint32_t RandomU32() { return randombytes_random(); }
uint32_t RandomBelow(uint32_t upper) { return upper == 0 ? 0 : randombytes_uniform(upper); }

// out may be the same buffer as a or b, as it is written after both have been read; the handshake
// hash is chained that way.
void Hash(uint8_t out[kHashLen], std::span<const uint8_t> a, std::span<const uint8_t> b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) std::abort();
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, P().blake2s, nullptr) == 1 &&
            (a.empty() || EVP_DigestUpdate(ctx, a.data(), a.size()) == 1) &&
            (b.empty() || EVP_DigestUpdate(ctx, b.data(), b.size()) == 1) &&
            EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kHashLen;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
}

void Mac(uint8_t out[kMacLen], std::span<const uint8_t> key, std::span<const uint8_t> data) {
  size_t size = kMacLen;
  // The size has to be set, as BLAKE2SMAC gives 32 bytes by default, which is more than kMacLen.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  RunMac(P().blake2smac, params, key, data, {}, out, kMacLen);
}

void Hmac(uint8_t out[kHashLen], std::span<const uint8_t> key, std::span<const uint8_t> a,
          std::span<const uint8_t> b) {
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  RunMac(P().hmac, params, key, a, b, out, kHashLen);
}

void Kdf(std::span<const uint8_t> chaining_key, std::span<const uint8_t> input, uint8_t* out1, uint8_t* out2,
         uint8_t* out3) {
  // The results are built in local buffers and out1 is written after the last HMAC, so out1 may be
  // the chaining_key buffer, as the handshake code has it. Output n is an HMAC keyed with t0 over
  // the output before it and the byte n; the first covers the byte 1 alone.
  uint8_t t0[kHashLen], t1[kHashLen], t2[kHashLen];
  Hmac(t0, chaining_key, input);
  const uint8_t one = 1, two = 2, three = 3;
  Hmac(t1, t0, {&one, 1});
  // t2 is also needed for out3, so it is computed even when out2 is null.
  if (out2 || out3) Hmac(t2, t0, t1, {&two, 1});
  if (out3) Hmac(out3, t0, t2, {&three, 1});
  std::memcpy(out1, t1, kHashLen);
  if (out2) std::memcpy(out2, t2, kHashLen);
  Wipe(t0, sizeof t0);
  Wipe(t1, sizeof t1);
  Wipe(t2, sizeof t2);
}

bool Dh(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]) {
  return crypto_scalarmult(out, priv, pub) == 0;
}

void PublicKey(uint8_t pub[kKeyLen], const uint8_t priv[kKeyLen]) { crypto_scalarmult_base(pub, priv); }

void GeneratePrivate(uint8_t priv[kKeyLen]) {
  randombytes_buf(priv, kKeyLen);
  // Clamping for X25519: the low three bits of byte 0 are cleared, and byte 31 ends up between 64
  // and 127, so 255 becomes 127 and 0 becomes 64.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
}

static void Nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Little-endian after four zero bytes: counter 258 gives 2 in byte 4 and 1 in byte 5. A counter
  // must not be used twice with one key.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void Seal(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
          const uint8_t* ad, size_t adlen) {
  uint8_t nonce[12];
  Nonce(nonce, counter);
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + len, &maclen, in, len, ad, adlen, nullptr, nonce,
                                                     key);
}

bool Open(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
          const uint8_t* ad, size_t adlen) {
  // Without this check len - kTagLen would wrap round to a huge size. A len of exactly kTagLen is
  // an empty message.
  if (len < kTagLen) return false;
  uint8_t nonce[12];
  Nonce(nonce, counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len - kTagLen, in + len - kTagLen, ad,
                                                            adlen, nonce, key) == 0;
}

void XSeal(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
           size_t len, const uint8_t* ad, size_t adlen) {
  unsigned long long maclen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + len, &maclen, in, len, ad, adlen, nullptr, nonce,
                                                      key);
}

bool XOpen(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
           size_t len, const uint8_t* ad, size_t adlen) {
  if (len < kTagLen) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len - kTagLen, in + len - kTagLen, ad,
                                                             adlen, nonce, key) == 0;
}

uint64_t ShortHash(const uint8_t key[16], const uint8_t* data, size_t len) {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  uint8_t out[8];
  crypto_shorthash(out, data, len, key);
  uint64_t h;
  std::memcpy(&h, out, 8);
  return h;
}

// sodium_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of a MAC matched.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) { return sodium_memcmp(a, b, n) == 0; }
bool IsZero(const uint8_t* p, size_t n) { return sodium_is_zero(p, n) == 1; }

}  // namespace tessolink::awgdevice::crypto
