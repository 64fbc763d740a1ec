// The ID-token check on bytes of any content, twice: as the whole compact token the provider returned,
// and as the token's payload, wrapped in a header and a signature part, so that the claim checks behind
// the base64url decoding are reached as well. The signature is not verified here (the management
// server checks it), so no key is involved. Every refusal is ErrUnusableToken; what passes has a
// matching audience and nonce and an expiry after now.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sso/internal.h"
#include "sso/sso.h"

using namespace tessolink;

namespace {

constexpr std::string_view kClientID = "client-1";
constexpr std::string_view kNonce = "n-0123456789";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

void check(std::string_view token) {
  base::Error e = sso::detail::verifyIDToken(token, kClientID, kNonce, kNow);
  if (e) {
    if (!base::Is(e, sso::ErrUnusableToken)) std::abort();
    return;
  }
  if (token.size() > 8192) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);

  static const std::string header = sso::detail::base64URL(R"({"alg":"RS256","typ":"JWT"})");
  std::string wrapped = header + "." + sso::detail::base64URL(in) + ".c2ln";
  check(wrapped);

  if (auto j = base::ParseJson(in); j) {
    bool has = sso::detail::audContains(*j, kClientID);
    if (has && !(j->is_string() || j->is_array())) std::abort();
  }
  return 0;
}
