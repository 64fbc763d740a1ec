// Fuzzes the decoder that the root daemon runs on every line from any member of the socket group.
// Besides not crashing, whatever decodes must encode again, and encoding is stable from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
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
  // The decoder builds nothing but cmd; it must read a line exactly as the whole document reads.
  auto whole = tessolink::base::ParseJson(in);
  std::string wholeCmd;
  bool wholeOK =
      whole && (whole->is_null() || (whole->is_object() && !tessolink::base::ReadString(*whole, "cmd", wholeCmd)));
  size_t first = in.find_first_not_of(" \t\r\n");
  bool scannable = whole && (whole->is_null() || (first != std::string_view::npos && in[first] == '{'));
  if (req && (!wholeOK || req->cmd != wholeCmd)) std::abort();
  if (!req && wholeOK && scannable) std::abort();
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
