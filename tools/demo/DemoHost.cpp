// A small headless host for the demo: loads the built VST3 plug-in, plays an
// audio file (or a generated test signal) through it in real time, checks
// that the audio passes unchanged, and writes what it played to a WAV file
// so a recording can be compared with it. It can also write region names
// into the region file while it plays.

#include "WavRecorder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace
{
struct RegionChange
{
    double atSeconds;
    juce::String text;
};

struct Options
{
    juce::File plugin, input, played, blockTimes;
    double seconds = 12, rate = 48000;
    int block = 512;
    bool catchUp = false;
    std::vector<RegionChange> regions;
};

/** A chord sequence (C, F, G, A minor; one bar each at 120 bpm) over a click
    track, with a faint deterministic noise floor that makes every frame
    unique, so a recording can be lined up with it exactly. */
juce::AudioBuffer<float> makeTestSignal (double rate, double seconds)
{
    const int frames = (int) (rate * seconds);
    juce::AudioBuffer<float> signal (2, frames);
    const double chords[4][3] { { 261.63, 329.63, 392.00 }, { 349.23, 440.00, 523.25 }, { 392.00, 493.88, 587.33 }, { 440.00, 523.25, 659.25 } };
    const double beat = 0.5, bar = 4 * beat;
    juce::Random noise (20261212);

    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        const auto& chord = chords[(int) (t / bar) % 4];
        const double inBar = std::fmod (t, bar);
        const double envelope = 0.25 * std::exp (-0.6 * inBar);

        double left = 0, right = 0;
        for (int n = 0; n < 3; ++n)
        {
            const double tone = std::sin (juce::MathConstants<double>::twoPi * chord[n] * t);
            left += tone * envelope * (n == 2 ? 0.6 : 1.0);
            right += tone * envelope * (n == 0 ? 0.6 : 1.0);
        }

        const double inBeat = std::fmod (t, beat);
        const double click = inBeat < 0.01 ? std::sin (juce::MathConstants<double>::twoPi * (t < bar ? 1760 : 1320) * t)
                                                 * (1.0 - inBeat / 0.01) * 0.5
                                           : 0.0;
        const double floor = (noise.nextFloat() - 0.5) * 1.0e-4;

        signal.setSample (0, i, (float) (left + click + floor));
        signal.setSample (1, i, (float) (right + click - floor));
    }
    return signal;
}

bool loadInput (const juce::File& file, double& rate, juce::AudioBuffer<float>& out, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
    {
        error = "cannot read " + file.getFullPathName();
        return false;
    }
    rate = reader->sampleRate;
    out.setSize (2, (int) reader->lengthInSamples);
    reader->read (&out, 0, (int) reader->lengthInSamples, 0, true, reader->numChannels > 1);
    if (reader->numChannels == 1)
        out.copyFrom (1, 0, out, 0, 0, out.getNumSamples());
    return true;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double rate, int block, juce::String& error)
{
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> found;
    vst3.findAllTypesForFile (found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        error = "no VST3 plug-in in " + bundle.getFullPathName();
        return nullptr;
    }
    return vst3.createInstanceFromDescription (*found[0], rate, block, error);
}

bool parse (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const auto next = [&] { return i + 1 < argc ? juce::String (argv[++i]) : juce::String(); };
        const auto path = [&] { return juce::File::getCurrentWorkingDirectory().getChildFile (next()); };

        if (arg == "--plugin") o.plugin = path();
        else if (arg == "--input") o.input = path();
        else if (arg == "--played") o.played = path();
        else if (arg == "--block-times") o.blockTimes = path();
        else if (arg == "--seconds") o.seconds = next().getDoubleValue();
        else if (arg == "--rate") o.rate = next().getDoubleValue();
        else if (arg == "--block") o.block = next().getIntValue();
        else if (arg == "--catch-up") o.catchUp = true;
        else if (arg == "--region-at")
        {
            const double at = next().getDoubleValue();
            o.regions.push_back ({ at, next() });
        }
        else return false;
    }
    return o.plugin != juce::File() && o.seconds > 0 && o.rate >= 8000 && o.block > 0;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        std::fprintf (stderr, "usage: reruduz-demo-host --plugin BUNDLE.vst3 [--input FILE.wav] [--seconds N]\n"
                              "         [--rate HZ] [--block FRAMES] [--played OUT.wav] [--region-at SECONDS TEXT]...\n"
                              "         [--catch-up] [--block-times OUT.csv]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::String error;

    juce::AudioBuffer<float> signal;
    if (options.input != juce::File())
    {
        if (! loadInput (options.input, options.rate, signal, error))
        {
            std::fprintf (stderr, "reruduz-demo-host: %s\n", error.toRawUTF8());
            return 1;
        }
    }
    else
    {
        signal = makeTestSignal (options.rate, options.seconds);
    }

    auto plugin = loadPlugin (options.plugin, options.rate, options.block, error);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "reruduz-demo-host: %s\n", error.toRawUTF8());
        return 1;
    }

    std::printf ("host: loaded \"%s\", playing %.1f s at %.0f Hz in blocks of %d\n", plugin->getName().toRawUTF8(),
                 signal.getNumSamples() / options.rate, options.rate, options.block);
    std::fflush (stdout);
    plugin->prepareToPlay (options.rate, options.block);

    const auto regionFile = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".reruduz_region");
    size_t nextRegion = 0;
    juce::int64 mismatchedBlocks = 0, blocks = 0, lateBlocks = 0;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (2, options.block);
    const auto blockPeriod = std::chrono::duration<double> (options.block / options.rate);
    const auto blockPeriodSteady = std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockPeriod);
    auto due = std::chrono::steady_clock::now();
    auto lastBlockAt = due - blockPeriodSteady;
    bool catchingUp = false;
    // When each block went into the plug-in, by the wall clock that browsers
    // also keep: kept here and written at the end, away from the loop.
    std::vector<std::pair<int, juce::int64>> blockTimes;
    blockTimes.reserve ((size_t) (signal.getNumSamples() / options.block + 1));

    for (int position = 0; position < signal.getNumSamples(); position += options.block)
    {
        const int frames = juce::jmin (options.block, signal.getNumSamples() - position);
        const double t = position / options.rate;

        while (nextRegion < options.regions.size() && options.regions[nextRegion].atSeconds <= t)
        {
            regionFile.replaceWithText (options.regions[nextRegion].text, false, false, "\n");
            std::printf ("host: region \"%s\" at %.1f s\n", options.regions[nextRegion].text.toRawUTF8(), t);
            std::fflush (stdout);
            ++nextRegion;
        }

        // Real time: each block leaves when its time has come. Like an audio
        // device with a 20 ms buffer, a late wake-up within it is caught up;
        // after a longer stall (an xrun) the host goes on from now instead of
        // rushing the missed blocks out in one burst. With --catch-up it
        // plays the missed blocks at twice the speed instead, so that the
        // stream keeps the wall clock's pace through stalls of this machine.
        std::this_thread::sleep_until (options.catchUp ? std::max (due, lastBlockAt + blockPeriodSteady / 2) : due);
        const auto now = std::chrono::steady_clock::now();
        lastBlockAt = now;
        const bool late = now - due > std::chrono::milliseconds (20);
        if (late && ! catchingUp)
            ++lateBlocks; // one xrun per stall, however many blocks it delays
        catchingUp = late && options.catchUp;
        if (late && ! options.catchUp)
            due = now;
        due += blockPeriodSteady;

        block.setSize (2, frames, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, signal, ch, position, frames);

        if (options.blockTimes != juce::File())
            blockTimes.emplace_back (position, std::chrono::duration_cast<std::chrono::microseconds> (
                                                   std::chrono::system_clock::now().time_since_epoch()).count());
        plugin->processBlock (block, midi);
        ++blocks;

        for (int ch = 0; ch < 2; ++ch)
            if (std::memcmp (block.getReadPointer (ch), signal.getReadPointer (ch, position), sizeof (float) * (size_t) frames) != 0)
            {
                ++mismatchedBlocks;
                break;
            }
    }

    plugin->releaseResources();

    if (options.played != juce::File())
    {
        std::vector<float> interleaved ((size_t) signal.getNumSamples() * 2);
        for (int i = 0; i < signal.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                interleaved[(size_t) (2 * i + ch)] = signal.getSample (ch, i);
        reruduz::listen::WavRecorder::writeWavFile (options.played, interleaved.data(), signal.getNumSamples(), 2, options.rate);
    }

    if (options.blockTimes != juce::File())
    {
        juce::String csv ("frame,unix_us\n");
        for (const auto& [frame, micros] : blockTimes)
            csv << frame << "," << micros << "\n";
        options.blockTimes.replaceWithText (csv);
    }

    std::printf ("host: played %lld blocks (%lld xruns); output equal to input in %lld of them\n",
                 (long long) blocks, (long long) lateBlocks, (long long) (blocks - mismatchedBlocks));
    return mismatchedBlocks == 0 ? 0 : 1;
}
