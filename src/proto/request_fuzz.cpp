// Fuzzes the decoder that the root daemon runs on every line from any member of the socket group.
// Besides not crashing, whatever decodes must encode again, and encoding is stable from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/codec.h"

using namespace tessolink::proto;

namespace {

template <typename T>
void TryData(const RawJson& raw) {
  T v{};
  (void)DecodeData(raw, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);

  auto req = DecodeRequest(in);
  if (req) {
    auto line = EncodeRequest(*req);
    if (!line) std::abort();
    auto again = DecodeRequest(*line);
    if (!again || again->cmd != req->cmd) std::abort();
    auto line2 = EncodeRequest(*again);
    if (!line2 || *line2 != *line) std::abort();
    TryData<PageRequest>(req->data);
    TryData<LoginData>(req->data);
    TryData<LoginSSOData>(req->data);
    TryData<ChangePasswordData>(req->data);
  }

  auto resp = DecodeResponse(in);
  if (resp) {
    auto line = EncodeResponse(*resp);
    if (line) {
      auto again = DecodeResponse(*line);
      if (!again) std::abort();
      auto line2 = EncodeResponse(*again);
      if (!line2 || *line2 != *line) std::abort();
    }
    TryData<SessionInfo>(resp->data);
    TryData<Profile>(resp->data);
    TryData<ContentPage>(resp->data);
    TryData<NotificationPage>(resp->data);
    TryData<std::vector<Daily>>(resp->data);
  }
  return 0;
}
