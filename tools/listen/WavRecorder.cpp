/*
 * Records a stream to disk without knowing its length ahead. Samples go to a ".part" side file as
 * they arrive, or straight to the target in raw mode. finish then writes a float WAV header sized
 * from the frame count and copies the samples in after it. writeWavFile instead writes a whole
 * buffer in one go.
 */
#include "WavRecorder.h"

namespace reruduz::listen
{

bool WavRecorder::open (const juce::File& file, bool rawOutput, juce::String& error)
{
    target = file;
    raw = rawOutput;
    sideFile = raw ? target : target.getSiblingFile (target.getFileName() + ".part");

    // A stale side file from an earlier run is removed, so new samples do not follow old ones.
    sideFile.deleteFile();
    stream = std::make_unique<juce::FileOutputStream> (sideFile);

    if (! stream->openedOk())
    {
        error = "cannot write " + sideFile.getFullPathName() + ": " + stream->getStatus().getErrorMessage();
        stream.reset();
        return false;
    }

    return true;
}

void WavRecorder::writeFrames (const float* interleaved, int numFrames, int numChannels)
{
    // The first write fixes the channel count. Later writes with another count are dropped
    // silently, so the data stays uniformly interleaved.
    if (stream == nullptr || numFrames <= 0 || (channels != 0 && numChannels != channels))
        return;

    channels = numChannels;
    // Samples are written in native order, which is little-endian on every
    // platform this tool is built for, as WAV and the wire both want.
    stream->write (interleaved, (size_t) numFrames * (size_t) numChannels * sizeof (float));
    framesWritten += numFrames;
}

void WavRecorder::writeSilence (juce::int64 numFrames, int numChannels)
{
    if (stream == nullptr || numFrames <= 0 || (channels != 0 && numChannels != channels))
        return;

    channels = numChannels;
    // Long gaps are capped at maxGapFillFrames, and only the capped length is counted, so the
    // header still matches the data.
    numFrames = juce::jmin (numFrames, maxGapFillFrames);
    // One block of 1024 zeroed frames is reused for every chunk of silence.
    const juce::HeapBlock<float> zeros ((size_t) (1024 * numChannels), true);

    for (juce::int64 left = numFrames; left > 0;)
    {
        const int chunk = (int) juce::jmin ((juce::int64) 1024, left);
        stream->write (zeros.get(), (size_t) chunk * (size_t) numChannels * sizeof (float));
        left -= chunk;
    }

    framesWritten += numFrames;
    silenceFrames += numFrames;
}

bool WavRecorder::finish (double sampleRate, juce::String& error)
{
    if (stream == nullptr)
        return false;

    stream->flush();
    const bool ok = stream->getStatus().wasOk();
    stream.reset();

    if (! ok)
    {
        error = "writing " + sideFile.getFullPathName() + " failed";
        return false;
    }

    // In raw mode the side file is the target, so there is nothing to convert.
    if (raw)
        return true;

    juce::FileInputStream samples (sideFile);
    target.deleteFile();
    juce::FileOutputStream wav (target);

    if (! samples.openedOk() || ! wav.openedOk())
    {
        error = "cannot write " + target.getFullPathName();
        return false;
    }

    // A recording that never received a frame still gets a one-channel header.
    writeWavHeader (wav, framesWritten, juce::jmax (1, channels), sampleRate);
    wav.writeFromInputStream (samples, -1);
    wav.flush();

    if (! wav.getStatus().wasOk())
    {
        error = "writing " + target.getFullPathName() + " failed";
        return false;
    }

    sideFile.deleteFile();
    return true;
}

void WavRecorder::writeWavHeader (juce::OutputStream& out, juce::int64 numFrames, int numChannels, double sampleRate)
{
    // The size fields are 32-bit, so the data size is clamped. For example, 48000 frames × 2
    // channels × 4 bytes = 384000.
    const auto dataBytes = (juce::uint32) juce::jmin ((juce::int64) 0xFFFFFF00, numFrames * numChannels * 4);
    const auto rate = (juce::uint32) juce::roundToInt (sampleRate);

    out.write ("RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk (8+18), the
    // fact chunk (8+4), the data chunk header (8) and the samples.
    out.writeInt ((int) (4 + (8 + 18) + (8 + 4) + 8 + dataBytes));
    out.write ("WAVE", 4);

    out.write ("fmt ", 4);
    out.writeInt (18);
    out.writeShort (3);                                  // IEEE float
    out.writeShort ((short) numChannels);
    out.writeInt ((int) rate);
    out.writeInt ((int) (rate * (juce::uint32) numChannels * 4));
    out.writeShort ((short) (numChannels * 4));          // bytes per frame
    out.writeShort (32);
    out.writeShort (0);                                  // no extension

    out.write ("fact", 4);
    out.writeInt (4);
    out.writeInt ((int) numFrames);

    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
}

bool WavRecorder::writeWavFile (const juce::File& file, const float* interleaved, juce::int64 numFrames,
                                int numChannels, double sampleRate)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk())
        return false;

    writeWavHeader (out, numFrames, numChannels, sampleRate);
    out.write (interleaved, (size_t) numFrames * (size_t) numChannels * sizeof (float));
    out.flush();
    return out.getStatus().wasOk();
}

} // namespace reruduz::listen
