#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace reruduz::web
{

/** The stream's sample rate as the relay tells browsers, whose audio
    context then runs at it. The wire carries no rate; it is measured from
    the arrival of frames. A wrong rate would make every browser play at the
    wrong speed, so only a common rate is ever told, and only once it has
    held for a while (0 until then).

    The measure is the median of the frame rates of one-second windows, so
    the windows that a stall spoils do not count. A sender can fall behind
    its rate (a host skips frames after a stall) but never run ahead of it
    for long, so a measure is read as the lowest common rate it does not
    exceed by more than a little.

    A stream's rate cannot change: the plug-in starts a new stream when it is
    prepared at another rate. So the rate is settled once per stream, and
    told for every stream: browsers forget the rate when a stream starts. */
class AnnouncedRate
{
public:
    static constexpr double commonRates[] { 44100, 48000, 88200, 96000, 176400, 192000 };
    static constexpr double windowSeconds = 1, holdSeconds = 2;
    static constexpr size_t minimumWindows = 3, maximumWindows = 9;
    static constexpr double excess = 0.02;    // a measure this far over a rate is still it
    static constexpr double shortfall = 0.10; // or this far under

    /** A new stream: its frames are measured afresh; the rate told so far
        stays until another one holds (a stream prepared again usually keeps it). */
    void startStream()
    {
        windowRates.clear();
        windowStart = -1;
        candidate = 0;
        settled = false;
    }

    /** Another plug-in: nothing is known. */
    void reset()
    {
        startStream();
        announced = 0;
    }

    /** framesSoFar: frames of the stream received up to now. True once per
        stream, when its rate settles (at the rate before too). */
    bool addFrames (int64_t framesSoFar, double arrivalSeconds)
    {
        if (settled)
            return false;

        if (windowStart < 0)
        {
            windowStart = arrivalSeconds;
            windowStartFrames = framesSoFar;
            return false;
        }
        if (arrivalSeconds - windowStart < windowSeconds)
            return false;

        windowRates.push_back ((double) (framesSoFar - windowStartFrames) / (arrivalSeconds - windowStart));
        if (windowRates.size() > maximumWindows)
            windowRates.erase (windowRates.begin());
        windowStart = arrivalSeconds;
        windowStartFrames = framesSoFar;

        if (windowRates.size() < minimumWindows)
            return false;

        auto sorted = windowRates;
        std::nth_element (sorted.begin(), sorted.begin() + (long) sorted.size() / 2, sorted.end());
        const double snapped = snap (sorted[sorted.size() / 2]);

        if (snapped != candidate)
        {
            candidate = snapped;
            candidateSince = arrivalSeconds;
            return false;
        }
        if (candidate == 0 || arrivalSeconds - candidateSince < holdSeconds)
            return false;

        settled = true;
        announced = candidate;
        return true;
    }

    /** The latest rate settled, of this stream or the one before. */
    double get() const noexcept { return announced; }

    /** This stream's rate once settled, else 0. */
    double getSettled() const noexcept { return settled ? announced : 0; }

    /** The lowest common rate that the measure fits, or 0. */
    static double snap (double measured)
    {
        for (const auto rate : commonRates)
            if (measured <= rate * (1 + excess) && measured >= rate * (1 - shortfall))
                return rate;
        return 0;
    }

private:
    std::vector<double> windowRates; // the latest windows' frame rates
    double windowStart = -1;
    int64_t windowStartFrames = 0;
    double candidate = 0, candidateSince = 0, announced = 0;
    bool settled = false; // this stream's rate is known
};

} // namespace reruduz::web
