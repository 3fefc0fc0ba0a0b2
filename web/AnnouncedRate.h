#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>

namespace reruduz::web
{

/** The stream's sample rate as the relay tells browsers, whose audio
    context then runs at it. The wire carries no rate; it is measured from
    the arrival of frames. A wrong rate would make every browser play at the
    wrong speed, so only a common rate is ever told, from frames over several
    seconds (a stall of a fraction of a second moves it a few percent at
    most), and only once it has held for a while. 0 until then. */
class AnnouncedRate
{
public:
    static constexpr double commonRates[] { 44100, 48000, 88200, 96000, 176400, 192000 };
    static constexpr double spanSeconds = 5, minimumSpanSeconds = 2, holdSeconds = 2, tolerance = 0.04;

    /** A new stream: its frames are counted afresh; the rate told so far
        stays until another one holds (a stream prepared again usually keeps it). */
    void startStream()
    {
        marks.clear();
        candidate = 0;
        settled = false;
    }

    /** Another plug-in: nothing is known. */
    void reset()
    {
        startStream();
        announced = 0;
    }

    /** framesSoFar: frames of the stream received up to now. True when the
        rate told changes. */
    bool addFrames (int64_t framesSoFar, double arrivalSeconds)
    {
        if (settled)
            return false;

        if (marks.empty() || arrivalSeconds - marks.back().first >= 0.25)
            marks.emplace_back (arrivalSeconds, framesSoFar);
        while (arrivalSeconds - marks.front().first > spanSeconds)
            marks.pop_front();

        const double span = arrivalSeconds - marks.front().first;
        if (span < minimumSpanSeconds)
            return false;

        const double snapped = snap ((double) (framesSoFar - marks.front().second) / span);
        if (snapped != candidate)
        {
            candidate = snapped;
            candidateSince = arrivalSeconds;
            return false;
        }
        if (candidate == 0 || arrivalSeconds - candidateSince < holdSeconds)
            return false;

        settled = true;
        if (candidate == announced)
            return false;
        announced = candidate;
        return true;
    }

    double get() const noexcept { return announced; }

    /** The common rate within tolerance of the estimate, or 0. */
    static double snap (double estimate)
    {
        for (const auto rate : commonRates)
            if (std::abs (estimate / rate - 1.0) < tolerance)
                return rate;
        return 0;
    }

private:
    std::deque<std::pair<double, int64_t>> marks; // (arrival, frames so far), every quarter second
    double candidate = 0, candidateSince = 0, announced = 0;
    bool settled = false; // this stream's rate is known
};

} // namespace reruduz::web
