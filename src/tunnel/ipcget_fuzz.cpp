// The device's state text of any content, through ParseIpcGet and then as the daemon uses the peers
// on every poll: judged by the health check and written into a status reply. Nothing may crash or
// overflow on the way; a handshake time is a valid instant (nanoseconds within one second).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "health/health.h"
#include "proto/codec.h"
#include "tunnel/tunnel.h"

using namespace tessolink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stats = tunnel::ParseIpcGet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!stats) return 0;

  const base::Time now = base::FromUnix(1'800'000'000, 0);
  std::vector<health::Peer> hp;
  proto::StatusView view;
  view.status.state = "STARTED";
  view.status.peers.emplace();
  for (const auto& p : stats->Peers) {
    if (p.LastHandshake.nsec < 0 || p.LastHandshake.nsec > 999'999'999) std::abort();
    hp.push_back(health::Peer{p.LastHandshake});
    view.status.peers->push_back(proto::Peer{p.PublicKeyHex, p.LastHandshake, p.RxBytes, p.TxBytes});
  }
  view.status.health = health::Evaluate(hp, now, now);
  proto::Response resp;
  resp.ok = true;
  resp.status = view;
  // A handshake time outside the years JSON can carry fails the encoding; that must be a clean error.
  if (auto line = proto::EncodeResponse(resp)) {
    auto back = proto::DecodeResponse(*line);
    if (!back || !back->status || !back->status->status.peers ||
        back->status->status.peers->size() != stats->Peers.size())
      std::abort();
  }
  return 0;
}
