// The sequence numbers a tunnel direction has accepted under its current
// key: the highest, and which of the 127 numbers below it. A number seen
// before, 128 or more behind the highest, or 2^31 or more ahead of it
// (serial number arithmetic: that far ahead is behind) is not admitted; the
// first number under a new key generation always is, and starts the window
// afresh, so a rekey needs no reset.
//
// Threads: one at a time, handed on by its owner (the relay's forwarding
// hand-over orders the threads that use a tunnel's window).
#pragma once

#include <cstdint>

namespace vexa {

class SequenceWindow {
public:
    static constexpr uint32_t SIZE = 128;

    // True when sequence, under key generation (never 0), would be
    // accepted. Changes nothing.
    bool admits(uint32_t sequence, uint32_t generation) const
    {
        if (generation != window_generation)
            return true;
        const uint32_t ahead = sequence - highest;
        if (ahead != 0 && ahead < HALF)
            return true;
        const uint32_t behind = highest - sequence;  // 0 for the highest itself
        return behind < SIZE && !seen(behind);
    }

    // Records a number admits() passed; true when it is the newest (the
    // first under the generation, or ahead of the highest).
    bool accept(uint32_t sequence, uint32_t generation)
    {
        if (generation != window_generation) {
            window_generation = generation;
            highest = sequence;
            bits[0] = 1;
            bits[1] = 0;
            return true;
        }
        const uint32_t ahead = sequence - highest;
        if (ahead != 0 && ahead < HALF) {
            shift(ahead);
            bits[0] |= 1;
            highest = sequence;
            return true;
        }
        const uint32_t behind = highest - sequence;
        bits[behind / 64] |= uint64_t(1) << (behind % 64);
        return false;
    }

private:
    static constexpr uint32_t HALF = 0x80000000u;

    bool seen(uint32_t behind) const { return (bits[behind / 64] >> (behind % 64)) & 1; }

    // Moves every mark n numbers further behind; those past the window go.
    void shift(uint32_t n)
    {
        if (n >= SIZE) {
            bits[0] = bits[1] = 0;
        } else if (n >= 64) {
            bits[1] = bits[0] << (n - 64);
            bits[0] = 0;
        } else {
            bits[1] = (bits[1] << n) | (bits[0] >> (64 - n));
            bits[0] <<= n;
        }
    }

    uint32_t window_generation = 0;  // 0: nothing accepted yet
    uint32_t highest = 0;
    uint64_t bits[2] = {0, 0};  // bit i (of bits[i / 64]): highest - i accepted
};

}  // namespace vexa
