#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace reruduz::listen
{

/** Records the received stream: interleaved 32-bit float frames, with
    silence where packets were lost.

    As a WAV file the sample rate must be in the header, but it is only known
    once enough of the stream has arrived; so the samples go to a side file
    first and the WAV is written at the end. With raw output the samples go
    straight to the file, as they came.
*/
class WavRecorder
{
public:
    /** A gap longer than this is filled only this far (and still counted). */
    static constexpr juce::int64 maxGapFillFrames = 10 * 192000;

    bool open (const juce::File& target, bool raw, juce::String& error);

    void writeFrames (const float* interleaved, int numFrames, int numChannels);
    void writeSilence (juce::int64 numFrames, int numChannels);

    /** Finishes the file; for a WAV writes it with this rate. */
    bool finish (double sampleRate, juce::String& error);

    juce::int64 getFramesWritten() const noexcept { return framesWritten; }
    juce::int64 getSilenceFrames() const noexcept { return silenceFrames; }
    int getChannels() const noexcept { return channels; }
    const juce::File& getFile() const noexcept { return target; }

    /** Writes a complete 32-bit float WAV file (for tools and tests). */
    static bool writeWavFile (const juce::File& file, const float* interleaved, juce::int64 numFrames,
                              int numChannels, double sampleRate);

private:
    static void writeWavHeader (juce::OutputStream&, juce::int64 numFrames, int numChannels, double sampleRate);

    juce::File target, sideFile;
    bool raw = false;
    std::unique_ptr<juce::FileOutputStream> stream;
    juce::int64 framesWritten = 0, silenceFrames = 0;
    int channels = 0;
};

} // namespace reruduz::listen
