#pragma once
// How healthy a running tunnel is, judged from its peers' latest handshakes.
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace tessolink::health {

inline constexpr std::string_view kNotStarted = "NOT_STARTED";
inline constexpr std::string_view kHealthy = "HEALTHY";
inline constexpr std::string_view kStale = "STALE";
inline constexpr std::string_view kNeverConnected = "NEVER_CONNECTED";

inline constexpr std::string_view kStaleMessage =
    "Attempting to reconnect to server after more than one minute of no response.";
inline constexpr std::string_view kNeverConnectedMessage =
    "Attempting to connect to server after 30 seconds of no response.";

// A handshake younger than this keeps a tunnel healthy. It is deliberately longer than the minute that
// the STALE message speaks of: a quiet tunnel rekeys only every two minutes plus retries.
inline constexpr int64_t kStaleAfterSeconds = 210;
// A tunnel that never completed a handshake is reported after this long.
inline constexpr int64_t kNeverConnectedAfterSeconds = 30;

struct Peer {
  base::Time LastHandshake;  // the zero time when there was none
};

std::string Evaluate(const std::vector<Peer>& peers, const base::Time& now, const base::Time& upSince);
std::string Message(std::string_view health);

}  // namespace tessolink::health
