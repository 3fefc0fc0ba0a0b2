#pragma once

// Reads the 32-bit float WAV files that the listener writes, for tests:
// plain RIFF, and RF64 (EBU Tech 3306) with its sizes in the "ds64" chunk.

#include <juce_core/juce_core.h>

#include <vector>

namespace testing_support
{

struct FloatWav
{
    int format = 0, channels = 0, bits = 0;
    juce::uint32 rate = 0;
    bool rf64 = false;
    juce::int64 riffSize = 0, fileSize = 0;
    juce::int64 dataSize = 0;    // as the header says
    juce::int64 factFrames = -1; // the frame count of the "fact" chunk, -1 without one
    std::vector<float> samples;  // interleaved; as many as the bytes given hold
};

/** Parses a WAV from its bytes; a header alone is fine (no samples then). */
inline FloatWav parseFloatWav (const void* data, size_t size)
{
    juce::MemoryInputStream in (data, size, false);
    FloatWav wav;
    wav.fileSize = (juce::int64) size;

    const auto readId = [&in] {
        char id[5] {};
        in.read (id, 4);
        return juce::String (id);
    };
    const auto readSize = [&in] { return (juce::int64) (juce::uint32) in.readInt(); };
    constexpr juce::int64 seeDs64 = 0xFFFFFFFF;

    const auto kind = readId();
    if (kind != "RIFF" && kind != "RF64")
        return wav;
    wav.rf64 = kind == "RF64";
    wav.riffSize = readSize();
    readId();

    juce::int64 ds64Data = 0, ds64Frames = 0;

    while (in.getNumBytesRemaining() >= 8)
    {
        const auto id = readId();
        auto chunkSize = readSize();
        const auto start = in.getPosition();

        if (id == "ds64")
        {
            wav.riffSize = in.readInt64();
            ds64Data = in.readInt64();
            ds64Frames = in.readInt64();
        }
        else if (id == "fmt ")
        {
            wav.format = in.readShort();
            wav.channels = in.readShort();
            wav.rate = (juce::uint32) in.readInt();
            in.readInt();
            in.readShort();
            wav.bits = in.readShort();
        }
        else if (id == "fact")
        {
            wav.factFrames = (juce::uint32) in.readInt();
            if (wav.rf64 && wav.factFrames == seeDs64)
                wav.factFrames = ds64Frames;
        }
        else if (id == "data")
        {
            if (wav.rf64 && chunkSize == seeDs64)
                chunkSize = ds64Data;
            wav.dataSize = chunkSize;
            const auto available = juce::jmin (chunkSize, in.getNumBytesRemaining());
            wav.samples.resize ((size_t) available / sizeof (float));
            in.read (wav.samples.data(), (int) (wav.samples.size() * sizeof (float)));
        }
        in.setPosition (start + chunkSize + (chunkSize & 1));
    }
    return wav;
}

inline FloatWav readFloatWav (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return parseFloatWav (bytes.getData(), bytes.getSize());
}

} // namespace testing_support
