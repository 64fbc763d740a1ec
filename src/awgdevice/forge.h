// Handshake messages as an outsider makes them, for the flood tests and the flood tool:
// an initiation from any key to a responder whose public key is known, and the cookie
// out of the responder's cookie reply to it. Plain WireGuard framing (no padding, type
// values 1 and 3).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "awgdevice/crypto.h"
#include "awgdevice/wire.h"

namespace tessolink::awgdevice::forge {

inline std::span<const uint8_t> Text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

// An initiation from the holder of (priv, pub) to the holder of responder_pub: valid up
// to its mac1, with a zero mac2. Empty when a key is unusable.
inline std::vector<uint8_t> Initiation(const uint8_t priv[32], const uint8_t pub[32], const uint8_t responder_pub[32]) {
  std::vector<uint8_t> m(kInitiationSize, 0);
  uint8_t ck[32], h[32], k[32], dh[32], eph_priv[32], ts[12], mac1_key[32];
  crypto::Hash(ck, Text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  crypto::Hash(h, {ck, 32}, Text("WireGuard v1 zx2c4 Jason@zx2c4.com"));
  crypto::Hash(h, {h, 32}, {responder_pub, 32});
  crypto::GeneratePrivate(eph_priv);
  uint8_t* eph_pub = m.data() + initiation::kEphemeral;
  StoreLe32(m.data(), 1);
  StoreLe32(m.data() + initiation::kSender, crypto::RandomU32());
  crypto::PublicKey(eph_pub, eph_priv);
  crypto::Kdf({ck, 32}, {eph_pub, 32}, ck, nullptr, nullptr);
  crypto::Hash(h, {h, 32}, {eph_pub, 32});
  bool ok = crypto::Dh(dh, eph_priv, responder_pub);
  crypto::Kdf({ck, 32}, {dh, 32}, ck, k, nullptr);
  crypto::Seal(m.data() + initiation::kStatic, k, 0, pub, 32, h, 32);
  crypto::Hash(h, {h, 32}, {m.data() + initiation::kStatic, 48});
  ok = ok && crypto::Dh(dh, priv, responder_pub);
  crypto::Kdf({ck, 32}, {dh, 32}, ck, k, nullptr);
  Tai64nNow(ts);
  crypto::Seal(m.data() + initiation::kTimestamp, k, 0, ts, 12, h, 32);
  crypto::Hash(mac1_key, Text("mac1----"), {responder_pub, 32});
  crypto::Mac(m.data() + initiation::kMac1, {mac1_key, 32}, {m.data(), initiation::kMac1});
  crypto::Wipe(eph_priv, 32);
  crypto::Wipe(dh, 32);
  crypto::Wipe(k, 32);
  if (!ok) m.clear();
  return m;
}

// Opens a cookie reply to `msg` (the handshake message it answers) and sets msg's mac2
// with the cookie; false when the reply is not one to this message.
inline bool ApplyCookieReply(const uint8_t* reply, size_t reply_len, const uint8_t responder_pub[32],
                             std::vector<uint8_t>& msg) {
  if (reply_len != kCookieReplySize || LoadLe32(reply) != 3 || msg.size() < 32) return false;
  uint8_t cookie_key[32], c[16];
  crypto::Hash(cookie_key, Text("cookie--"), {responder_pub, 32});
  uint8_t* mac1 = msg.data() + msg.size() - 32;
  if (!crypto::XOpen(c, cookie_key, reply + cookie::kNonce, reply + cookie::kCookie, 32, mac1, 16)) return false;
  crypto::Mac(msg.data() + msg.size() - 16, {c, 16}, {msg.data(), msg.size() - 16});
  crypto::Wipe(c, 16);
  return true;
}

}  // namespace tessolink::awgdevice::forge
