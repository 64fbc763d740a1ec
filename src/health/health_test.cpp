/*
 * Pins the state that Evaluate picks for a set of peers, and the text that Message gives for a
 * state. The table counts seconds from a fixed start time, so each row shows its ages directly,
 * including the values on both sides of the 210 s and 30 s limits.
 */
#include "health/health.h"

#include <gtest/gtest.h>

namespace tessolink::health {
namespace {

TEST(Health, Evaluate) {
  const base::Time up{1'000'000, 0, 0};
  auto at = [&](int64_t secondsAfterUp) { return base::Time{up.sec + secondsAfterUp, 0, 0}; };
  // The first argument must equal the row's now for age to be the real age: ago(1000, 209) lies at
  // second 791, and 1000 - 791 = 209 is one short of the limit.
  auto ago = [&](int64_t nowAfterUp, int64_t age) { return Peer{base::Time{up.sec + nowAfterUp - age, 0, 0}}; };
  const Peer never{};
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    int64_t now;
    std::string_view want;
  } cases[] = {
      {"no peers", {}, 10000, kNotStarted},
      {"one young handshake among old", {ago(1000, 300), ago(1000, 209)}, 1000, kHealthy},
      {"all at the threshold", {ago(1000, 210), ago(1000, 400)}, 1000, kStale},
      {"one nanosecond short of it", {Peer{base::Time{up.sec + 1000 - 210, 1, 0}}}, 1000, kHealthy},
      {"handshake in the future", {Peer{at(5000)}}, 1000, kHealthy},
      {"never, 29 s", {never, never}, 29, kNotStarted},
      {"never, 30 s", {never}, 30, kNeverConnected},
      {"stale beats never", {never, ago(1000, 500)}, 1000, kStale},
  };
  for (const auto& c : cases) EXPECT_EQ(Evaluate(c.peers, at(c.now), up), c.want) << c.name;
}

// Ages far beyond what fits in 64 bits of nanoseconds: a handshake of 2^64 ns plus 0.3 s ago once read
// as 0.3 s old, and a run that never started counted from the zero time.
TEST(Health, AgesBeyondNanosecondRange) {
  const base::Time now{1'700'000'000, 0, 0};
  EXPECT_EQ(Evaluate({Peer{base::Time{now.sec - 18'446'744'074, 0, 0}}}, now, now), kStale);
  EXPECT_EQ(Evaluate({Peer{base::Time{now.sec + 18'446'744'074, 0, 0}}}, now, now), kHealthy);
  EXPECT_EQ(Evaluate({Peer{}}, now, base::Time{}), kNeverConnected);
}

// Only the two troubled states have a text; the others yield an empty string.
TEST(Health, Messages) {
  EXPECT_EQ(Message(kStale), "Attempting to reconnect to server after more than one minute of no response.");
  EXPECT_EQ(Message(kNeverConnected), "Attempting to connect to server after 30 seconds of no response.");
  EXPECT_EQ(Message(kHealthy), "");
  EXPECT_EQ(Message(kNotStarted), "");
}

}  // namespace
}  // namespace tessolink::health
