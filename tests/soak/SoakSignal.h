#pragma once

// The signal the soak host plays: every frame says where it is. Channel 0
// carries the frame index modulo 2^23 as index / 2^23 (exact in a float),
// channel 1 another function of the same index, so each received frame can be
// checked on its own, and a swapped or shifted channel shows.

#include <cstdint>

namespace soak
{

constexpr uint32_t indexRange = 1u << 23;
constexpr float indexScale = (float) indexRange;

inline uint32_t wrapIndex (uint64_t frame) { return (uint32_t) (frame % indexRange); }

inline float firstChannel (uint32_t index) { return (float) index / indexScale; }

inline float secondChannel (uint32_t index)
{
    return -(float) ((index * 2654435761u + 12345u) % indexRange) / indexScale;
}

/** The index a frame carries, or false when it is not a frame of the signal. */
inline bool decodeFrame (float left, float right, uint32_t& index)
{
    const float scaled = left * indexScale;
    if (! (scaled >= 0.0f && scaled < indexScale))
        return false;
    index = (uint32_t) scaled;
    return firstChannel (index) == left && secondChannel (index) == right;
}

/** Frames from one index to the next, modulo the index range. */
inline uint32_t framesBetween (uint32_t from, uint32_t to) { return (to - from) % indexRange; }

} // namespace soak
