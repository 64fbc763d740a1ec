#pragma once
// Decoding of the management server's replies, kept apart from the transport so that it can be tested
// and fuzzed on its own. Every function takes untrusted bytes and never throws.
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "base/result.h"

namespace tessolink::api {

// The common form of every reply body. Members match without regard to case; data and error are kept
// as their raw JSON text (absent: nullopt; a JSON null: "null").
struct envelope {
  std::optional<bool> success;
  std::string message;
  std::string detail;
  std::optional<std::string> data;
  std::optional<std::string> error;
};

namespace decode {

// Only the first JSON value of body counts. A JSON null is an empty envelope.
base::Result<envelope> DecodeEnvelope(std::string_view body);

// " (a, b)" with the sorted distinct member names of a non-empty error object, else empty. Of more
// names than a message of kMaxMessage bytes can show, only the first kMaxMessage / 2 + 1 are listed.
std::string ErrorMemberNames(const std::optional<std::string>& errorRaw);

// The sign-in data; fails with ErrInvalidLoginResponse (also when there is no auth token).
base::Result<LoginResult> DecodeLogin(const std::optional<std::string>& data);
// Fails with ErrInvalidProfileResponse. Of a longer device list only the first kMaxItems are kept.
base::Result<ProfileData> DecodeProfile(const std::optional<std::string>& data);
// The whole gateway reply; fails with ErrInvalidResponse, also for more than kMaxGateways gateways.
base::Result<GatewaysResponse> DecodeGateways(std::string_view body);
// One page's data, fetched as page; fails with ErrInvalidResponse. Attachments are made absolute
// against baseURL.
base::Result<ContentPage> DecodeContentPage(const std::optional<std::string>& data, int64_t page,
                                            const std::string& baseURL);
base::Result<NotificationPage> DecodeNotificationPage(const std::optional<std::string>& data, int64_t page);

// The page a "next" link names, when it is after page and at most kMaxPage; else 0.
int64_t nextPage(std::string_view next, int64_t page);
// An attachment address: absolute http(s) addresses re-serialised, relative ones resolved below
// baseURL's root, anything else empty.
std::string resolve(std::string_view attachment, const std::string& baseURL);

}  // namespace decode
}  // namespace tessolink::api
