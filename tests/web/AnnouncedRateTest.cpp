// The rate the relay tells browsers: common rates only, once they hold, and
// not moved by the stalls a busy machine causes.

#include "AnnouncedRate.h"

#include <gtest/gtest.h>

using reruduz::web::AnnouncedRate;

namespace
{
/** Feeds packets of 128 frames at the given rate for some seconds; a stall
    holds packets back, then they come in a burst (or never, when the sender
    skipped them). Returns the rate told at the end. */
struct Feed
{
    AnnouncedRate announced;
    double t = 0;
    int64_t frames = 0;
    int changes = 0;

    void play (double rate, double seconds)
    {
        const double end = t + seconds;
        for (; t < end; t += 128.0 / rate)
            deliver();
    }

    void stall (double seconds, bool burstAfter, double rate)
    {
        const int64_t held = (int64_t) (seconds * rate);
        t += seconds;
        if (burstAfter)
            for (int64_t f = 0; f < held; f += 128)
                deliver();
    }

    void deliver()
    {
        frames += 128;
        changes += announced.addFrames (frames, t) ? 1 : 0;
    }
};
} // namespace

TEST (AnnouncedRate, ToldOnceACommonRateHasHeld)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        Feed feed;
        feed.play (rate, 2.5);
        EXPECT_EQ (feed.announced.get(), 0.0) << "too early at " << rate;
        feed.play (rate, 10);
        EXPECT_EQ (feed.announced.get(), rate);
        EXPECT_EQ (feed.changes, 1);
    }
}

TEST (AnnouncedRate, ASenderThatFallsBehindStillGetsItsRate)
{
    // Frames skipped after stalls: a twentieth fewer than the rate.
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        Feed feed;
        feed.play (rate * 0.95, 12.5);
        EXPECT_EQ (feed.announced.get(), rate);
        EXPECT_EQ (feed.changes, 1);
    }
}

TEST (AnnouncedRate, StallsDoNotMoveIt)
{
    Feed feed;
    feed.play (48000, 6);
    // The longest stalls this machine shows, every few seconds: after each,
    // the held frames come in a burst, or never (the sender skipped them).
    for (int i = 0; i < 20; ++i)
    {
        feed.stall (0.15, i % 2 == 0, 48000);
        feed.play (48000, 2.85);
    }
    EXPECT_EQ (feed.announced.get(), 48000.0);
    EXPECT_EQ (feed.changes, 1);
}

TEST (AnnouncedRate, AStreamKeepsItsRateWhenTheSenderFallsBehind)
{
    // A host on a busy machine that skips frames after its stalls delivers
    // fewer frames a second than its rate: the stream's rate stays.
    Feed feed;
    feed.play (48000, 8);
    feed.play (44100, 20);
    EXPECT_EQ (feed.announced.get(), 48000.0);
    EXPECT_EQ (feed.changes, 1);
}

TEST (AnnouncedRate, AnUncommonRateIsNeverTold)
{
    Feed feed;
    feed.play (32000, 20);
    EXPECT_EQ (feed.announced.get(), 0.0);
}

TEST (AnnouncedRate, ANewStreamKeepsTheRateUntilAnotherHolds)
{
    Feed feed;
    feed.play (48000, 8);
    feed.announced.startStream();
    feed.frames = 0;
    feed.play (44100, 1);
    EXPECT_EQ (feed.announced.get(), 48000.0);
    EXPECT_EQ (feed.announced.getSettled(), 0.0);
    feed.play (44100, 8);
    EXPECT_EQ (feed.announced.get(), 44100.0);
    EXPECT_EQ (feed.announced.getSettled(), 44100.0);

    feed.announced.reset();
    EXPECT_EQ (feed.announced.get(), 0.0);
}

TEST (AnnouncedRate, EveryStreamsRateIsToldOnceItSettles)
{
    // Browsers forget the rate when a stream starts: a stream at the rate
    // before must be told too, or they would wait for it forever.
    struct Case
    {
        double first, second;
    };
    for (const auto& [first, second] : { Case { 48000, 48000 }, Case { 44100, 48000 }, Case { 96000, 44100 } })
    {
        Feed feed;
        feed.play (first, 8);
        EXPECT_EQ (feed.changes, 1);
        feed.announced.startStream();
        feed.frames = 0;
        feed.play (second, 2);
        EXPECT_EQ (feed.changes, 1) << "told before it held, " << first << " then " << second;
        feed.play (second, 8);
        EXPECT_EQ (feed.changes, 2) << first << " then " << second;
        EXPECT_EQ (feed.announced.getSettled(), second);
    }
}
