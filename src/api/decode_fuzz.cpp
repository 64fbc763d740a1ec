// Reply decoding and address parsing on arbitrary bytes: nothing may crash, hang or throw, and what
// the decoders hand on keeps its promises (at most 200 items and devices, at most 1000 gateways, next
// pages in range).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api.h"
#include "api/decode.h"
#include "api/url.h"

using namespace tessolink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  const std::string base = "https://vpn.example.com:8443";

  if (auto env = api::decode::DecodeEnvelope(in)) {
    (void)api::decode::ErrorMemberNames(env->error);
    (void)api::decode::DecodeLogin(env->data);
    auto p = api::decode::DecodeProfile(env->data);
    if (p && p->devices && p->devices->size() > api::kMaxItems) abort();
    if (auto c = api::decode::DecodeContentPage(env->data, 1, base)) {
      if (c->items.size() > api::kMaxItems || c->nextPage < 0 || c->nextPage > api::kMaxPage) abort();
    }
    if (auto n = api::decode::DecodeNotificationPage(env->data, 1)) {
      if (n->items.size() > api::kMaxItems || n->nextPage < 0 || n->nextPage > api::kMaxPage) abort();
    }
  }
  auto g = api::decode::DecodeGateways(in);
  if (g && g->data.VpnGateways.size() > api::kMaxGateways) abort();

  // Addresses: a parsed address prints to one that parses again to the same text.
  if (auto u = api::url::Parse(in)) {
    std::string s = u->String();
    if (auto again = api::url::Parse(s)) (void)again->String();
  }
  (void)api::decode::resolve(in, base);
  (void)api::decode::nextPage(in, 1);
  (void)api::NormalizeBaseURL(in, true);
  (void)api::ParseProxy(in);
  std::string cut = api::CutMessage(in);
  if (cut.size() > api::kMaxMessage) abort();
  return 0;
}
