// Allowed IPs: which peer owns which prefixes. Outbound packets pick their peer by
// longest-prefix match; inbound packets must come from a prefix of the peer that sent them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessolink::awgdevice {

struct Prefix {
  uint8_t family = 0;  // 4 or 6
  uint8_t len = 0;
  std::array<uint8_t, 16> addr{};

  // Parses "addr/len"; host bits are cleared.
  static bool Parse(std::string_view text, Prefix* out);
  std::string ToString() const;
  void Mask();
  bool operator==(const Prefix&) const = default;
};

// Masks the first `len` bits of a 4- or 16-byte address into out.
void MaskAddress(const uint8_t* addr, int bytes, int len, std::array<uint8_t, 16>* out);

template <class V>
class AllowedIps {
 public:
  // Adds (or moves) the prefix to value v.
  void Insert(Prefix p, V v) {
    p.Mask();
    auto& level = Level(p.family)[p.len];
    auto it = level.find(p.addr);
    if (it != level.end()) {
      if (it->second == v) return;
      EraseFromList(it->second, p);
      it->second = v;
    } else {
      level.emplace(p.addr, v);
    }
    lists_[v].push_back(p);
  }

  void RemoveValue(V v) {
    auto it = lists_.find(v);
    if (it == lists_.end()) return;
    for (const Prefix& p : it->second) {
      auto& levels = Level(p.family);
      auto lit = levels.find(p.len);
      if (lit == levels.end()) continue;
      lit->second.erase(p.addr);
      if (lit->second.empty()) levels.erase(lit);
    }
    lists_.erase(it);
  }

  void Clear() {
    v4_.clear();
    v6_.clear();
    lists_.clear();
  }

  // The value owning the longest prefix that holds addr (4 or 16 bytes), or V{}.
  V Lookup(uint8_t family, const uint8_t* addr) const {
    const auto& levels = family == 4 ? v4_ : v6_;
    const int bytes = family == 4 ? 4 : 16;
    std::array<uint8_t, 16> key{};
    for (const auto& [len, table] : levels) {
      MaskAddress(addr, bytes, len, &key);
      auto it = table.find(key);
      if (it != table.end()) return it->second;
    }
    return V{};
  }

  // The prefixes of v, in the order they were added.
  const std::vector<Prefix>& PrefixesOf(V v) const {
    static const std::vector<Prefix> kNone;
    auto it = lists_.find(v);
    return it == lists_.end() ? kNone : it->second;
  }

 private:
  struct KeyHash {
    size_t operator()(const std::array<uint8_t, 16>& a) const {
      uint64_t x, y;
      std::memcpy(&x, a.data(), 8);
      std::memcpy(&y, a.data() + 8, 8);
      return std::hash<uint64_t>()(x * 0x9E3779B97F4A7C15ull ^ y);
    }
  };
  using Table = std::unordered_map<std::array<uint8_t, 16>, V, KeyHash>;
  using Levels = std::map<int, Table, std::greater<int>>;  // longest prefix first

  Levels& Level(uint8_t family) { return family == 4 ? v4_ : v6_; }
  void EraseFromList(V v, const Prefix& p) {
    auto it = lists_.find(v);
    if (it == lists_.end()) return;
    std::erase(it->second, p);
    if (it->second.empty()) lists_.erase(it);
  }

  Levels v4_, v6_;
  std::unordered_map<V, std::vector<Prefix>> lists_;
};

}  // namespace tessolink::awgdevice
