#pragma once

#include <cmath>
#include <vector>

namespace reruduz::broadcast::testing
{

/** A different chord on each channel, with a slow swell, that goes over full
    scale (to 1.09, as the demo's signal does) between 2.0 and 2.5 s. */
inline std::vector<float> testSignal (double rate, int channels, double seconds)
{
    const auto frames = (size_t) (rate * seconds);
    std::vector<float> out (frames * (size_t) channels);
    for (size_t i = 0; i < frames; ++i)
    {
        const auto t = (double) i / rate;
        const auto swell = (t >= 2.0 && t < 2.5) ? 1.36 : 0.6 + 0.3 * std::sin (2 * M_PI * 0.5 * t);
        for (int c = 0; c < channels; ++c)
        {
            const auto base = c == 0 ? 440.0 : 330.0 * (1 + c);
            out[i * (size_t) channels + (size_t) c] = (float) (swell * (0.5 * std::sin (2 * M_PI * base * t)
                                                                        + 0.3 * std::sin (2 * M_PI * base * 2.8 * t)));
        }
    }
    return out;
}

/** What an integer format carries of it. */
inline std::vector<float> clipped (std::vector<float> samples)
{
    for (auto& x : samples)
        x = std::fmax (-1.0f, std::fmin (1.0f, x));
    return samples;
}

} // namespace reruduz::broadcast::testing
