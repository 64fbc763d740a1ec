#include "health/health.h"

namespace tessolink::health {
namespace {
// True when then lies at least limit seconds before now. Whole seconds are compared first: the
// distance to the zero time (or to a wild handshake time) does not fit in 64 bits of nanoseconds.
bool AtLeast(const base::Time& now, const base::Time& then, int64_t limit) {
  int64_t ds = 0;
  if (__builtin_sub_overflow(now.sec, then.sec, &ds)) return now.sec > then.sec;
  if (ds != limit) return ds > limit;
  return now.nsec >= then.nsec;
}
}  // namespace

std::string Evaluate(const std::vector<Peer>& peers, const base::Time& now, const base::Time& upSince) {
  if (peers.empty()) return std::string(kNotStarted);
  bool any = false;
  for (const Peer& p : peers) {
    if (p.LastHandshake.IsZero()) continue;
    any = true;
    // A handshake in the future counts as age 0, which is below the limit.
    if (!AtLeast(now, p.LastHandshake, kStaleAfterSeconds)) return std::string(kHealthy);
  }
  if (any) return std::string(kStale);
  if (AtLeast(now, upSince, kNeverConnectedAfterSeconds)) return std::string(kNeverConnected);
  return std::string(kNotStarted);
}

std::string Message(std::string_view health) {
  if (health == kStale) return std::string(kStaleMessage);
  if (health == kNeverConnected) return std::string(kNeverConnectedMessage);
  return {};
}

}  // namespace tessolink::health
