// Auto latency: the tuner's rules on their own, and the jitter buffer on a
// simulated link (packets held by spikes and stalls, then released in a burst),
// in simulated time: no clock, no thread.

#include "JitterBuffer.h"
#include "LatencyTuner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

using reruduz::listen::JitterBuffer;
using reruduz::listen::LatencyTuner;

namespace
{
constexpr double rate = 48000.0;
constexpr int quantum = 128;
constexpr int frames (double ms) { return (int) (ms * rate / 1000.0 + 0.5); }
double ms (double frameCount) { return frameCount * 1000.0 / rate; }
} // namespace

//==============================================================================
// The tuner alone.

/** Plays `seconds` of callbacks with the fill steady at its average. */
void playSteadily (LatencyTuner& tuner, double seconds, int fill)
{
    for (int i = 0; i < (int) (seconds * rate / quantum); ++i)
        tuner.observePlaying (fill, fill, quantum);
}

TEST (LatencyTuner, AGapAfterAnUnderrunRaisesTheTargetToCoverIt)
{
    LatencyTuner tuner (rate, 0);
    const auto start = tuner.getTarget();
    EXPECT_TRUE (tuner.underrunEnded (frames (120), quantum));
    EXPECT_EQ (tuner.getReason(), LatencyTuner::Reason::afterGap);
    EXPECT_NEAR (tuner.getReasonMs(), 120.0, 0.1);
    EXPECT_EQ (tuner.getTarget(), tuner.neededFor (2 * frames (120), quantum)) << "room for a gap twice as long";
    EXPECT_GE (tuner.getTarget(), 2 * frames (120) + quantum + frames (2)) << "the gap, a callback and a margin";

    // A shorter gap does not lower it.
    const auto raised = tuner.getTarget();
    EXPECT_FALSE (tuner.underrunEnded (frames (30), quantum));
    EXPECT_EQ (tuner.getTarget(), raised);
    EXPECT_GT (raised, start);
}

TEST (LatencyTuner, ADeepDipWhilePlayingRaisesItAtOnce)
{
    LatencyTuner tuner (rate, 0);
    playSteadily (tuner, 1, tuner.getTarget());
    EXPECT_EQ (tuner.getReason(), LatencyTuner::Reason::start);

    const auto average = (double) tuner.getTarget();
    EXPECT_TRUE (tuner.observePlaying ((int) average - frames (60), average, quantum));
    EXPECT_EQ (tuner.getReason(), LatencyTuner::Reason::forHeadroom);
    EXPECT_NEAR (tuner.getReasonMs(), 60.0, 0.1);
    EXPECT_EQ (tuner.getTarget(), tuner.neededFor (frames (60), quantum));
}

TEST (LatencyTuner, LowersOnlyAfterThirtyQuietSecondsToWhatTheyNeeded)
{
    LatencyTuner tuner (rate, 0);
    tuner.underrunEnded (frames (150), quantum);
    const auto raised = tuner.getTarget();

    // Quiet but for one 40 ms dip: still raised after 29 s...
    playSteadily (tuner, 10, raised);
    tuner.observePlaying (raised - frames (40), raised, quantum);
    playSteadily (tuner, 19, raised);
    EXPECT_EQ (tuner.getTarget(), raised);

    // ...lowered at 30 s to what the 40 ms dip needs.
    playSteadily (tuner, 1.5, raised);
    EXPECT_EQ (tuner.getReason(), LatencyTuner::Reason::lowered);
    EXPECT_EQ (tuner.getTarget(), tuner.neededFor (frames (40), quantum));

    // 30 s later the dip has left the window: down to the floor's need.
    const auto lowered = tuner.getTarget();
    playSteadily (tuner, 31, lowered);
    EXPECT_LT (tuner.getTarget(), lowered);
    EXPECT_EQ (tuner.getTarget(), tuner.neededFor (0, quantum));
    EXPECT_GE (tuner.getTarget(), frames (4)) << "never below the floor";
}

TEST (LatencyTuner, AFixedTargetNeverMoves)
{
    LatencyTuner tuner (rate, frames (40));
    EXPECT_FALSE (tuner.isAutomatic());
    EXPECT_FALSE (tuner.underrunEnded (frames (500), quantum));
    tuner.observePlaying (0, frames (40), quantum);
    playSteadily (tuner, 70, frames (40));
    EXPECT_EQ (tuner.getTarget(), frames (40));
    EXPECT_EQ (tuner.getReason(), LatencyTuner::Reason::start);
}

//==============================================================================
// The page's tuner (web/page/latency-tuner.js, run by node) and this one,
// driven through the same seeded sequence, change their targets alike.

const char* reasonName (LatencyTuner::Reason reason)
{
    switch (reason)
    {
        case LatencyTuner::Reason::afterGap: return "gap";
        case LatencyTuner::Reason::forHeadroom: return "headroom";
        case LatencyTuner::Reason::lowered: return "lowered";
        case LatencyTuner::Reason::start: break;
    }
    return "start";
}

/** What tests/web/latency_tuner_trace.mjs prints, made by this tuner. */
std::string traceOfThisTuner (uint32_t seed, int steps, int targetFrames)
{
    uint32_t state = seed;
    const auto next = [&] { return (state = state * 1103515245u + 12345u) / 4294967296.0; };
    LatencyTuner tuner (rate, targetFrames);
    auto average = tuner.getTarget();
    std::string lines;
    for (int step = 0; step < steps; ++step)
    {
        const auto roll = next();
        bool changed = false;
        if (roll < 0.0005)
        {
            for (int i = 0; i < 20; ++i)
                tuner.observePriming (quantum);
            changed = tuner.underrunEnded (std::floor (next() * 0.4 * rate), quantum);
        }
        else
        {
            const auto dip = (int) std::floor (roll < 0.002 ? next() * 0.8 * rate : next() * 200);
            changed = tuner.observePlaying (average - dip, average, quantum);
        }
        average = tuner.getTarget();
        if (changed)
            lines += (lines.empty() ? "" : "\n") + std::to_string (step) + " " + std::to_string (tuner.getTarget()) + " "
                     + reasonName (tuner.getReason()) + " " + std::to_string (std::lround (tuner.getReasonMs() * rate / 1000.0));
    }
    return lines;
}

TEST (LatencyTuner, ChangesItsTargetAsThePagesTunerDoes)
{
    for (const auto& [seed, target] : { std::pair { 1, 0 }, std::pair { 2, 0 }, std::pair { 3, frames (80) } })
    {
        const auto command = std::string ("node '" RERUDUZ_SOURCE_DIR "/tests/web/latency_tuner_trace.mjs' ") + std::to_string (seed)
                             + " 200000 48000 " + std::to_string (target);
        std::string pages;
        if (auto* pipe = ::popen (command.c_str(), "r"))
        {
            char chunk[4096];
            for (size_t n; (n = std::fread (chunk, 1, sizeof (chunk), pipe)) > 0;)
                pages.append (chunk, n);
            ASSERT_EQ (::pclose (pipe), 0) << command;
        }
        while (! pages.empty() && pages.back() == '\n')
            pages.pop_back();
        const auto ours = traceOfThisTuner ((uint32_t) seed, 200000, target);
        EXPECT_FALSE (target == 0 && ours.empty()) << "the sequence changes an auto target";
        EXPECT_EQ (ours, pages) << "seed " << seed;
    }
}

//==============================================================================
// The jitter buffer on a simulated link.

/** A spell in which the link delivers nothing; what it held arrives at its end. */
struct Hold
{
    double startSeconds, lengthSeconds;
};

struct LinkCase
{
    const char* name;
    std::vector<Hold> holds;
    double seconds;
    /** From when on no underrun may happen, and the most before it. */
    double settledAfterSeconds;
    int underrunsBefore;
    /** The most the target's median may be over the last minute, and the
        most it may be at the end. */
    double settledTargetMs, endTargetMs;
    /** The share of packets lost on the way (each played as silence in its place). */
    double loss = 0.0;
};

/** Spikes of 20-150 ms every 2-5 s (busy Wi-Fi), from a fixed seed, over
    [from, to); or of 20-300 ms every 1-4 s (bad Wi-Fi). */
std::vector<Hold> spikes (double from, double to, unsigned seed, bool bad = false)
{
    std::vector<Hold> holds;
    auto state = seed;
    const auto next = [&] { return (state = state * 1103515245u + 12345u) / 4294967296.0; };
    const auto minGap = bad ? 1.0 : 2.0, maxHold = bad ? 0.300 : 0.150;
    for (auto t = from + minGap + 3.0 * next(); t < to; t += minGap + 3.0 * next())
        holds.push_back ({ t, 0.020 + (maxHold - 0.020) * next() });
    return holds;
}

/** Channel 0 counts frames (1, 2, 3, ...), so order, drops and repeats can be
    read back exactly; channel 1 is a chord, so that a cut that clicks shows. */
float sourceSample (long frame, int channel)
{
    if (channel == 0)
        return (float) (frame + 1);
    const auto t = (double) frame / rate;
    return (float) (0.4 * std::sin (2 * M_PI * 220.0 * t) + 0.3 * std::sin (2 * M_PI * 554.37 * t)
                    + 0.2 * std::sin (2 * M_PI * 1318.5 * t));
}

class AutoLatencyOnALink : public ::testing::TestWithParam<LinkCase>
{};

TEST_P (AutoLatencyOnALink, FollowsTheLinkWithoutClicks)
{
    const auto& c = GetParam();
    auto buffer = JitterBuffer::withAutoLatency (2, rate);

    // The chord's largest step from one sample to the next.
    float largestStep = 0.0f;
    for (long n = 1; n < (long) rate; ++n)
        largestStep = std::max (largestStep, std::abs (sourceSample (n, 1) - sourceSample (n - 1, 1)));

    std::vector<float> left (quantum), right (quantum), packet (2 * quantum);
    float* outputs[] = { left.data(), right.data() };
    long sent = 0;
    float latest = 0.0f, previousRight = 0.0f;
    int underrunsAfter = 0, cuts = 0;
    std::vector<double> settledTargets;
    long lostPackets = 0, silentRun = 0;
    auto lossState = 99u;
    const auto lost = [&] { return c.loss > 0 && (lossState = lossState * 1103515245u + 12345u) / 4294967296.0 < c.loss; };

    const auto callbacks = (long) (c.seconds * rate / quantum);
    for (long k = 0; k < callbacks; ++k)
    {
        const auto now = (double) k * quantum / rate;

        // Packets are made at the sender's steady pace; a hold keeps them back.
        const auto held = std::any_of (c.holds.begin(), c.holds.end(), [&] (const Hold& h) {
            return now >= h.startSeconds && now < h.startSeconds + h.lengthSeconds;
        });
        while (! held && sent < (long) ((now + (double) quantum / rate) * rate))
        {
            if (lost())
            {
                // As the listener does when the next packet shows the gap.
                ++lostPackets;
                buffer->pushSilence (quantum);
                sent += quantum;
                continue;
            }
            for (int i = 0; i < quantum; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    packet[(size_t) (2 * i + ch)] = sourceSample (sent + i, ch);
            buffer->push (packet.data(), quantum);
            sent += quantum;
        }

        const auto underrunsBefore = buffer->getUnderruns();
        buffer->pull (outputs, 2, quantum);
        if (now >= c.settledAfterSeconds)
            underrunsAfter += (int) (buffer->getUnderruns() - underrunsBefore);
        if (now >= c.seconds - 60)
            settledTargets.push_back (buffer->getTargetMs());

        for (int i = 0; i < quantum; ++i)
        {
            if (left[(size_t) i] == 0.0f)
            {
                ASSERT_EQ (right[(size_t) i], 0.0f) << "silence is silent on both channels";
                previousRight = 0.0f;
                ++silentRun;
                continue;
            }

            // Every frame is one the sender made, bit for bit: the next one,
            // or after a cut one a few frames on or back. After silence, the
            // next one may also be the one after the silence's frames (it
            // stood in for a lost packet), give or take a cut in it.
            const auto frame = (long) left[(size_t) i] - 1;
            ASSERT_EQ (right[(size_t) i], sourceSample (frame, 1)) << "frame " << frame;
            const auto step = std::abs (left[(size_t) i] - latest - 1.0f);
            const auto stepPastSilence = std::abs (left[(size_t) i] - latest - 1.0f - (float) silentRun);
            silentRun = 0;
            const auto wasCut = latest != 0.0f && std::min (step, stepPastSilence) != 0.0f;
            if (wasCut)
            {
                ++cuts;
                ASSERT_LE (std::min (step, stepPastSilence), (float) JitterBuffer::maxRunFrames + 1)
                    << "only short runs are dropped or repeated (at " << now << " s)";
                if (previousRight != 0.0f)
                    EXPECT_LE (std::abs (right[(size_t) i] - previousRight), 1.25f * largestStep)
                        << "a cut that clicks at " << now << " s";
            }
            latest = left[(size_t) i];
            previousRight = right[(size_t) i];
        }
    }

    // Cuts after an underrun are new starts, not adjustments. (A run cut
    // inside the silence for a lost packet cannot be seen.)
    if (c.loss == 0)
        EXPECT_LE (buffer->getAdjustments(), cuts);
    EXPECT_LE (buffer->getUnderruns() - underrunsAfter, c.underrunsBefore);
    EXPECT_EQ (underrunsAfter, 0) << "after " << c.settledAfterSeconds << " s";
    std::nth_element (settledTargets.begin(), settledTargets.begin() + (long) settledTargets.size() / 2, settledTargets.end());
    EXPECT_LE (settledTargets[settledTargets.size() / 2], c.settledTargetMs);
    EXPECT_LE (buffer->getTargetMs(), c.endTargetMs);
    // On a link that ends clean, the fill has followed the target down.
    if (c.endTargetMs < 100)
        EXPECT_LE (buffer->getFillMs(), buffer->getTargetMs() + std::max (2.0, buffer->getTargetMs() / 8) + ms (2 * quantum));

    // Each lost packet was silence in its place: the fill did not sink by
    // what the link lost (no steady stream of repeated runs to make up for it).
    EXPECT_EQ (buffer->getLossSilenceFrames(), lostPackets * quantum);
    if (c.loss > 0)
        EXPECT_LT (buffer->getRepeatedFrames(), lostPackets * quantum / 4);

    RecordProperty ("targetMs", std::to_string (buffer->getTargetMs()));
    RecordProperty ("underruns", std::to_string (buffer->getUnderruns()));
    RecordProperty ("adjustments", std::to_string (buffer->getAdjustments()));
}

INSTANTIATE_TEST_SUITE_P (
    Links, AutoLatencyOnALink,
    ::testing::Values (
        // A clean link: down to a low target, and not one underrun.
        LinkCase { "clean", {}, 90, 0, 0, 12, 12 },
        // Busy Wi-Fi: an underrun or two for the first spikes, then none.
        LinkCase { "spikes", spikes (0, 120, 7), 120, 30, 2, 200, 200 },
        // Busy, then clean: back down within 60 s of the link turning clean.
        LinkCase { "spikesThenClean", spikes (0, 60, 3), 120, 30, 2, 200, 12 },
        // Roaming: one underrun for a 1 s stall, then back down.
        LinkCase { "stall", { { 10, 1.0 } }, 80, 11.5, 1, 1600, 12 },
        // Bad Wi-Fi: 5 % lost, spikes up to 300 ms; only the lost packets are
        // silent once settled.
        LinkCase { "badWiFi", spikes (0, 120, 5, true), 120, 30, 2, 700, 700, 0.05 }),
    [] (const auto& info) { return std::string (info.param.name); });
