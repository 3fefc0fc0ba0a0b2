#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace reruduz::listen
{

/** Records the received streams: interleaved 32-bit float frames, with
    silence where packets were lost.

    As a WAV file the sample rate must be in the header, but it is only known
    once enough of a stream has arrived; so the samples go to a side file
    first and the WAVs are written at the end. A WAV holds one channel count
    at one rate: when a new stream (the plug-in prepared again) brings another
    channel count, or turns out to run at another rate, it goes on in a new
    numbered file beside the first (mix.wav, mix-2.wav, ...). A stream too
    short for a rate estimate keeps the rate of the file it joins.

    With raw output the samples go straight to the file, as they came; another
    channel count goes on in the next numbered file.
*/
class WavRecorder
{
public:
    /** A gap longer than this is filled only this far. */
    static constexpr juce::int64 maxGapFillFrames = 10 * 192000;

    /** One file written by finish(). */
    struct WrittenFile
    {
        juce::File file;
        int channels = 0;
        double sampleRate = 0;     // 0 for raw output
        bool rateMeasured = false; // false: taken from an earlier stream or the fallback
        bool rf64 = false;
        juce::int64 frames = 0, silenceFrames = 0;
    };

    bool open (const juce::File& target, bool raw, juce::String& error);

    /** The frames that follow come from a new stream with this channel count. */
    void startStream (int numChannels);

    /** The current stream's sample rate as estimated so far (the last call counts). */
    void setStreamRate (double sampleRate) noexcept;

    /** Frames with another channel count than the current stream's are not written. */
    void writeFrames (const float* interleaved, int numFrames, int numChannels);
    void writeSilence (juce::int64 numFrames, int numChannels);

    /** Finishes the files. A WAV whose streams got no rate estimate takes the
        rate of the stream before it, else fallbackRate. */
    bool finish (double fallbackRate, juce::String& error);

    /** What finish() wrote, in order. */
    const std::vector<WrittenFile>& getFiles() const noexcept { return files; }

    juce::int64 getFramesWritten() const noexcept;
    juce::int64 getSilenceFrames() const noexcept;
    const juce::File& getFile() const noexcept { return target; }

    /** The target for index 0, then "name-2.ext", "name-3.ext", ... */
    juce::File getNumberedFile (int index) const;

    /** Writes a complete 32-bit float WAV file (for tools and tests). */
    static bool writeWavFile (const juce::File& file, const float* interleaved, juce::int64 numFrames,
                              int numChannels, double sampleRate);

    /** True when the RIFF size of a plain WAV with these frames would not fit in 32 bits. */
    static bool needsRF64 (juce::int64 numFrames, int numChannels) noexcept;

    /** The header that goes before the samples of a 32-bit float WAV: plain
        RIFF, or RF64 (EBU Tech 3306), which keeps the 64-bit sizes in a "ds64"
        chunk and sets the 32-bit size fields to 0xFFFFFFFF. */
    static juce::MemoryBlock makeWavHeader (juce::int64 numFrames, int numChannels, double sampleRate, bool rf64);

private:
    struct Stream
    {
        juce::int64 firstByte = 0, frames = 0, silenceFrames = 0;
        int channels = 0;
        double rate = 0;
    };

    Stream* streamTaking (int numChannels);
    bool openOutput (const juce::File& file, juce::String& error);
    std::vector<WrittenFile> planFiles (double fallbackRate, std::vector<juce::int64>& firstBytes) const;
    bool writeWav (const WrittenFile& file, juce::int64 firstByte, juce::String& error) const;

    juce::File target, outputFile;
    bool raw = false;
    std::unique_ptr<juce::FileOutputStream> stream;
    juce::int64 bytesWritten = 0;
    int rawFileIndex = 0, rawFileChannels = 0;
    juce::String outputError;
    std::vector<Stream> streams;
    std::vector<WrittenFile> files;
};

} // namespace reruduz::listen
