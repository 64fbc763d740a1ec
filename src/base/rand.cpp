/*
 * Draws random bytes and integers from libsodium, with each path going through Init first.
 */
#include "base/rand.h"

#include <sodium.h>

namespace tessolink::base {
namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) __builtin_trap();
  }
};
// A function-local static is initialised once, even when threads race on the first call.
void Init() { static SodiumInit once; }
}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  Init();
  randombytes_buf(out.data(), out.size());
}
uint64_t RandomUint64() {
  uint64_t v;
  RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}
uint32_t RandomUniform(uint32_t n) {
  Init();
  return randombytes_uniform(n);
}
}  // namespace tessolink::base
