// What a replay window must decide about each sequence number of one
// direction, kept as simply as it can be said: every number accepted under
// the key so far, and the highest. The first number under a key is the
// newest; a number ahead of the highest by 1 to 2^31 - 1 (serial number
// arithmetic) is the newest; one seen before, or 128 or more behind, is
// dropped; any other is accepted. It remembers every number, so it holds
// only while the highest travels less than the whole number space.
// Plain value, one thread.
#pragma once

#include <cstdint>
#include <set>

namespace kavri_test {

class ReplayModel {
public:
    enum Outcome { dropped, accepted, newest };

    Outcome offer(uint32_t sequence)
    {
        if (!started) {
            started = true;
            top = sequence;
            seen = {sequence};
            return newest;
        }
        const uint32_t ahead = sequence - top;
        if (ahead != 0 && ahead < 0x80000000u) {
            top = sequence;
            seen.insert(sequence);
            return newest;
        }
        if (top - sequence >= 128 || seen.count(sequence) != 0)
            return dropped;
        seen.insert(sequence);
        return accepted;
    }
    // A new key: a new window.
    void rekey()
    {
        started = false;
        seen.clear();
    }
    // The highest number accepted (once one has been).
    uint32_t highest() const { return top; }

private:
    bool started = false;
    uint32_t top = 0;
    std::set<uint32_t> seen;
};

}  // namespace kavri_test
