// How long to wait before the next attempt to reach the broker: a random
// time in [0, min(cap, base * 2^n)] ("full jitter"), n counting the attempts
// that failed since the link last stayed up for a while. A fleet that lost
// its broker at once thus comes back spread over the whole window instead of
// in waves, and a broker that accepts and then drops every link still sees
// each device less and less often.
#pragma once

#include <cstdint>

namespace nexo {

struct BackoffSource {
    // A number in [0, bound] (bound included).
    uint32_t (*random)(uint32_t bound);
    uint64_t (*now_ms)();
};

// Randomness from the system's entropy (a fleet booted together with equal
// names must not draw the same numbers) and the monotonic uptime.
BackoffSource BackoffSystemSource();

// One delay of the rule above for exponent n.
uint32_t BackoffDelay(uint32_t n, uint32_t base_ms, uint32_t cap_ms, const BackoffSource& src);

// The back-off of one link. Not locked: its owner guards it.
class Backoff {
  public:
    // The first window: 2 s rather than 1 s, so that a fleet's first
    // attempts after a broker restart are not a fifth of all it makes.
    static constexpr uint32_t kBaseMs = 2000;
    static constexpr uint32_t kCapMs = 60000;
    // A link that stayed up this long was a working one: the next failure
    // starts over from the base.
    static constexpr uint32_t kStableMs = 60000;

    explicit Backoff(uint32_t cap_ms = kCapMs, BackoffSource src = BackoffSystemSource());

    void SetCap(uint32_t cap_ms);
    uint32_t cap_ms() const { return cap_ms_; }
    uint32_t exponent() const { return n_; }

    // The wait before the next attempt; counts one more failure.
    uint32_t Next();
    // The link is up (a CONNACK accepted it).
    void Up();
    // The link is gone: n starts over only when it had stayed up long enough.
    void Down();

  private:
    uint32_t cap_ms_;
    BackoffSource src_;
    uint32_t n_ = 0;
    bool up_ = false;
    uint64_t up_since_ = 0;
};

}  // namespace nexo
