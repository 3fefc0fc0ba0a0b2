#pragma once

// Reads the 32-bit float WAV files that the listener writes, for tests.

#include <juce_core/juce_core.h>

#include <vector>

namespace testing_support
{

struct FloatWav
{
    int format = 0, channels = 0, bits = 0;
    juce::uint32 rate = 0;
    juce::int64 riffSize = 0, fileSize = 0;
    std::vector<float> samples;   // interleaved
};

inline FloatWav readFloatWav (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    juce::MemoryInputStream in (bytes, false);
    FloatWav wav;
    wav.fileSize = (juce::int64) bytes.getSize();

    char id[5] {};
    if (in.read (id, 4) != 4 || juce::String (id) != "RIFF")
        return wav;
    wav.riffSize = in.readInt();
    in.read (id, 4);

    while (in.getNumBytesRemaining() >= 8)
    {
        in.read (id, 4);
        const auto size = in.readInt();
        const auto next = in.getPosition() + size;
        if (juce::String (id) == "fmt ")
        {
            wav.format = in.readShort();
            wav.channels = in.readShort();
            wav.rate = (juce::uint32) in.readInt();
            in.readInt();
            in.readShort();
            wav.bits = in.readShort();
        }
        else if (juce::String (id) == "data")
        {
            wav.samples.resize ((size_t) size / sizeof (float));
            in.read (wav.samples.data(), size);
        }
        in.setPosition (next);
    }
    return wav;
}

} // namespace testing_support
