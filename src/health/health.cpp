#include "health/health.h"

namespace tessolink::health {
namespace {
int64_t AgeNanos(const base::Time& now, const base::Time& then) {
  int64_t d = (now.sec - then.sec) * 1000000000 + (now.nsec - then.nsec);
  return d < 0 ? 0 : d;
}
}  // namespace

std::string Evaluate(const std::vector<Peer>& peers, const base::Time& now, const base::Time& upSince) {
  if (peers.empty()) return std::string(kNotStarted);
  bool any = false;
  for (const Peer& p : peers) {
    if (p.LastHandshake.IsZero()) continue;
    any = true;
    if (AgeNanos(now, p.LastHandshake) < kStaleAfterSeconds * 1000000000) return std::string(kHealthy);
  }
  if (any) return std::string(kStale);
  if (AgeNanos(now, upSince) >= kNeverConnectedAfterSeconds * 1000000000) return std::string(kNeverConnected);
  return std::string(kNotStarted);
}

std::string Message(std::string_view health) {
  if (health == kStale) return std::string(kStaleMessage);
  if (health == kNeverConnected) return std::string(kNeverConnectedMessage);
  return {};
}

}  // namespace tessolink::health
