// Fuzzes the decoder that the root daemon runs on every line from any member of the socket group.
// Besides not crashing, whatever decodes must encode again, and encoding is stable from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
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
  // Taking the line gives the same request, its data in the line's own bytes.
  auto taken = TakeRequest(std::string(in));
  if (taken.has_value() != req.has_value()) std::abort();
  if (req && (taken->cmd != req->cmd || taken->data.text != req->data.text)) std::abort();
  // The decoder builds nothing but cmd; it must read a line exactly as the whole document reads,
  // except that a cmd member replaced by a later one must still be a string (or null).
  auto whole = tessolink::base::ParseJson(in, {.byteOrderMark = false});
  std::string wholeCmd;
  bool wholeOK =
      whole && (whole->is_null() || (whole->is_object() && !tessolink::base::ReadString(*whole, "cmd", wholeCmd)));
  size_t first = in.find_first_not_of(" \t\r\n");
  bool scannable = whole && (whole->is_null() || (first != std::string_view::npos && in[first] == '{'));
  int cmds = 0;
  if (scannable && whole->is_object())
    (void)tessolink::base::ForEachRawMember(in, [&](std::string_view name, std::string_view) {
      if (tessolink::base::EqualFold(name, "cmd")) ++cmds;
      return tessolink::base::Error{};
    });
  if (req && (!wholeOK || req->cmd != wholeCmd)) std::abort();
  if (!req && wholeOK && scannable && cmds < 2) std::abort();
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
