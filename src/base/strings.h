#pragma once
// Small text helpers: the double-quoted form with escapes (printed as %q in messages), hex and base64,
// trimming, splitting and ASCII case folding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessolink::base {

// "..." with \" \\ \n \r \t \a \b \f \v escaped, other control bytes and invalid UTF-8 as \xNN,
// valid non-ASCII UTF-8 kept.
std::string Quote(std::string_view s);

std::string HexEncode(std::span<const uint8_t> b);
// Lower- or upper-case digits; nullopt on odd length or a bad digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s);
// Standard base64 with padding.
std::string Base64Encode(std::span<const uint8_t> b);
// Standard base64, padding required, no white space; nullopt on anything else.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, char sep);
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or 0 when none does.
size_t Utf8Len(std::string_view s, size_t i);
bool ValidUTF8(std::string_view s);
// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD, the way JSON text is read.
std::string ToValidUTF8(std::string_view s);

}  // namespace tessolink::base
