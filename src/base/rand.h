#pragma once
// Cryptographic random bytes (the system's source through libsodium).
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessolink::base {
void RandomBytes(std::span<uint8_t> out);
uint64_t RandomUint64();
// Uniform in [0, n).
uint32_t RandomUniform(uint32_t n);
}  // namespace tessolink::base
