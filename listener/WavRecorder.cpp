/*
 * Records the float frames of received streams, with silence for lost packets, into one output
 * file and later turns them into the finished files. open() resets all state and opens a side file
 * named after the target plus ".part", or, with raw output, the target itself. startStream(),
 * setStreamRate(), writeFrames() and writeSilence() then append to it, and each Stream entry
 * remembers where its bytes begin, how many frames it holds and at what rate. finish() closes the
 * output and groups consecutive streams into files with planFiles(). Each WAV is written by
 * copying its byte range of the side file behind a header from makeWavHeader().
 */
#include "WavRecorder.h"

#include <cmath>

namespace reruduz::listen
{

namespace
{
constexpr juce::int64 bytesPerSample = (juce::int64) sizeof (float);

// "RIFF" size "WAVE", "fmt " chunk (18 bytes), "fact" chunk, "data" chunk header.
constexpr int plainHeaderBytes = 12 + (8 + 18) + (8 + 4) + 8;
// RF64 adds the "ds64" chunk: RIFF size, data size, frame count, no table.
constexpr int rf64HeaderBytes = plainHeaderBytes + (8 + 28);

// Estimates of one rate can differ a little when they are not snapped.
bool sameRate (double a, double b) { return std::abs (a / b - 1.0) < 0.01; }
} // namespace

// Clears everything from an earlier recording, so one recorder can be opened again. With a target
// of mix.wav, the samples go to mix.wav.part.
bool WavRecorder::open (const juce::File& file, bool rawOutput, juce::String& error)
{
    target = file;
    raw = rawOutput;
    streams.clear();
    files.clear();
    bytesWritten = 0;
    rawFileIndex = rawFileChannels = 0;
    outputError = {};
    return openOutput (raw ? target : target.getSiblingFile (target.getFileName() + ".part"), error);
}

// The old file is deleted first because a JUCE FileOutputStream would otherwise append to it. On
// failure the stream is reset, so later writes find no stream and are dropped.
bool WavRecorder::openOutput (const juce::File& file, juce::String& error)
{
    outputFile = file;
    file.deleteFile();
    stream = std::make_unique<juce::FileOutputStream> (file);

    if (stream->openedOk())
        return true;

    error = "cannot write " + file.getFullPathName() + ": " + stream->getStatus().getErrorMessage();
    stream.reset();
    return false;
}

// Index 1 gives "mix-2.wav", because the number shown is index + 1.
juce::File WavRecorder::getNumberedFile (int index) const
{
    if (index == 0)
        return target;

    return target.getSiblingFile (target.getFileNameWithoutExtension() + "-" + juce::String (index + 1)
                                  + target.getFileExtension());
}

// Records the current side-file offset as this stream's first byte. writeWav() starts copying
// there for the file this stream begins.
void WavRecorder::startStream (int numChannels)
{
    streams.push_back ({ bytesWritten, 0, 0, numChannels, 0.0 });
}

// A rate of 0 or below, or a call before any stream, is ignored.
void WavRecorder::setStreamRate (double sampleRate) noexcept
{
    if (! streams.empty() && sampleRate > 0)
        streams.back().rate = sampleRate;
}

// Returns the stream to append to, or null when there is no output or the channel count differs
// from the current stream's. The first write implicitly starts a stream if startStream() was never
// called.
WavRecorder::Stream* WavRecorder::streamTaking (int numChannels)
{
    if (stream == nullptr)
        return nullptr;

    if (streams.empty())
        startStream (numChannels);

    auto& current = streams.back();
    if (current.channels != numChannels)
        return nullptr;

    // Raw samples carry no layout: another channel count goes on in the next file.
    if (raw && rawFileChannels != 0 && rawFileChannels != numChannels)
    {
        // This happens only after startStream() announced the new count. The finished raw file is
        // flushed, and any error is kept in outputError for finish() to report.
        stream->flush();
        if (! stream->getStatus().wasOk())
            outputError = "writing " + outputFile.getFullPathName() + " failed";

        // If the next raw file cannot be opened, stream stays null, so every later write is
        // dropped.
        if (! openOutput (getNumberedFile (++rawFileIndex), outputError))
            return nullptr;
    }

    rawFileChannels = numChannels;
    return &current;
}

void WavRecorder::writeFrames (const float* interleaved, int numFrames, int numChannels)
{
    if (numFrames <= 0)
        return;

    auto* current = streamTaking (numChannels);
    if (current == nullptr)
        return;

    // Samples are written in native order, which is little-endian on every
    // platform this tool is built for, as WAV and the wire both want.
    const auto numBytes = (size_t) numFrames * (size_t) numChannels * sizeof (float);
    // bytesWritten is the running side-file offset that startStream() stores.
    stream->write (interleaved, numBytes);
    bytesWritten += (juce::int64) numBytes;
    current->frames += numFrames;
}

void WavRecorder::writeSilence (juce::int64 numFrames, int numChannels)
{
    if (numFrames <= 0)
        return;

    auto* current = streamTaking (numChannels);
    if (current == nullptr)
        return;

    // maxGapFillFrames is 1,920,000 frames, so a gap of 5,000,000 frames writes only that many.
    // The counters below use the clamped number.
    numFrames = juce::jmin (numFrames, maxGapFillFrames);
    // One zeroed 1024-frame block is reused. For example, 2500 frames are written as chunks of
    // 1024, 1024 and 452.
    const juce::HeapBlock<float> zeros ((size_t) (1024 * numChannels), true);

    for (juce::int64 left = numFrames; left > 0;)
    {
        const int chunk = (int) juce::jmin ((juce::int64) 1024, left);
        const auto numBytes = (size_t) chunk * (size_t) numChannels * sizeof (float);
        stream->write (zeros.get(), numBytes);
        bytesWritten += (juce::int64) numBytes;
        left -= chunk;
    }

    current->frames += numFrames;
    current->silenceFrames += numFrames;
}

juce::int64 WavRecorder::getFramesWritten() const noexcept
{
    juce::int64 frames = 0;
    for (const auto& s : streams)
        frames += s.frames;
    return frames;
}

juce::int64 WavRecorder::getSilenceFrames() const noexcept
{
    juce::int64 frames = 0;
    for (const auto& s : streams)
        frames += s.silenceFrames;
    return frames;
}

// Walks the streams in order and skips empty ones. A stream joins the current file unless its
// channel count differs, or both it and the file have measured rates that differ by 1 % or more.
// firstBytes receives, in step with the returned list, the side-file offset of each file's first
// stream.
std::vector<WavRecorder::WrittenFile> WavRecorder::planFiles (double fallbackRate, std::vector<juce::int64>& firstBytes) const
{
    std::vector<WrittenFile> planned;
    double lastKnownRate = 0, rateBefore = 0;

    // A file closed without any measured stream takes the last rate measured before the file
    // began, else fallbackRate. Raw files keep rate 0.
    const auto settleRate = [&] {
        if (raw || planned.empty() || planned.back().rateMeasured)
            return;
        planned.back().sampleRate = rateBefore > 0 ? rateBefore : fallbackRate;
    };

    for (const auto& s : streams)
    {
        if (s.frames == 0)
            continue;

        const bool measured = ! raw && s.rate > 0;
        // For example, a stream measured at 44100 after a file measured at 48000 starts a new
        // file. A stream with no estimate joins whatever file is open.
        const bool startsFile = planned.empty() || s.channels != planned.back().channels
                             || (measured && planned.back().rateMeasured && ! sameRate (s.rate, planned.back().sampleRate));

        if (startsFile)
        {
            settleRate();
            planned.push_back ({ getNumberedFile ((int) planned.size()), s.channels });
            firstBytes.push_back (s.firstByte);
            rateBefore = lastKnownRate;
        }

        auto& file = planned.back();
        // Only the first measured stream sets the file's rate. Later ones in the same file were
        // within 1 % of it.
        if (measured && ! file.rateMeasured)
        {
            file.sampleRate = s.rate;
            file.rateMeasured = true;
        }
        file.frames += s.frames;
        file.silenceFrames += s.silenceFrames;

        if (measured)
            lastKnownRate = s.rate;
    }

    // Nothing arrived: still an (empty) file where one was asked for.
    if (planned.empty())
    {
        // With no frames at all, one empty file is still planned at the target, using the first
        // stream's channel count, or 1 if there were no streams.
        planned.push_back ({ target, streams.empty() ? 1 : streams.front().channels });
        firstBytes.push_back (0);
    }

    settleRate();

    for (auto& file : planned)
        file.rf64 = ! raw && needsRF64 (file.frames, file.channels);

    return planned;
}

bool WavRecorder::finish (double fallbackRate, juce::String& error)
{
    // A null stream here means opening the output, or switching raw files, failed.
    if (stream == nullptr)
    {
        error = outputError;
        return false;
    }

    stream->flush();
    const bool ok = stream->getStatus().wasOk();
    stream.reset();

    if (! ok || outputError.isNotEmpty())
    {
        error = outputError.isNotEmpty() ? outputError : "writing " + outputFile.getFullPathName() + " failed";
        return false;
    }

    std::vector<juce::int64> firstBytes;
    files = planFiles (fallbackRate, firstBytes);

    if (raw)
        return true;

    for (size_t i = 0; i < files.size(); ++i)
        if (! writeWav (files[i], firstBytes[i], error))
            return false;

    // The side file is deleted only after every WAV was written. A failed WAV returns before this
    // line.
    outputFile.deleteFile();
    return true;
}

// A file's streams were appended one after another, so its samples form one contiguous run
// starting at firstByte.
bool WavRecorder::writeWav (const WrittenFile& file, juce::int64 firstByte, juce::String& error) const
{
    juce::FileInputStream samples (outputFile);
    file.file.deleteFile();
    juce::FileOutputStream wav (file.file);

    if (! samples.openedOk() || ! wav.openedOk() || ! samples.setPosition (firstByte))
    {
        error = "cannot write " + file.file.getFullPathName();
        return false;
    }

    const auto header = makeWavHeader (file.frames, file.channels, file.sampleRate, file.rf64);
    // For example, 48000 stereo frames give 48000 × 2 × 4 = 384,000 bytes.
    const auto sampleBytes = file.frames * file.channels * bytesPerSample;
    wav.write (header.getData(), header.getSize());
    const auto copied = wav.writeFromInputStream (samples, sampleBytes);
    wav.flush();

    // A short copy means the side file held fewer bytes than were planned.
    if (copied != sampleBytes || ! wav.getStatus().wasOk())
    {
        error = "writing " + file.file.getFullPathName() + " failed";
        return false;
    }

    return true;
}

bool WavRecorder::needsRF64 (juce::int64 numFrames, int numChannels) noexcept
{
    // A plain header is 58 bytes, and the RIFF size excludes its first 8, giving 50 + data bytes.
    // For stereo, more than 536,870,905 frames (about 3.1 hours at 48 kHz) exceeds 0xFFFFFFFF.
    return plainHeaderBytes - 8 + numFrames * numChannels * bytesPerSample > (juce::int64) 0xFFFFFFFF;
}

// Writes RIFF or RF64, the size, WAVE, then for RF64 a 28-byte ds64 chunk, then fmt (18 bytes, no
// extension), fact and the data chunk header. That makes 58 or 94 bytes, matching the constants
// used for riffSize. The rate is rounded, so 44099.6 becomes 44100.
juce::MemoryBlock WavRecorder::makeWavHeader (juce::int64 numFrames, int numChannels, double sampleRate, bool rf64)
{
    // In RF64 the 32-bit size fields say "see ds64".
    constexpr auto seeDs64 = (int) 0xFFFFFFFF;
    const auto dataBytes = numFrames * numChannels * bytesPerSample;
    const auto riffSize = (rf64 ? rf64HeaderBytes : plainHeaderBytes) - 8 + dataBytes;
    const auto rate = (juce::uint32) juce::roundToInt (sampleRate);

    juce::MemoryOutputStream out;
    out.write (rf64 ? "RF64" : "RIFF", 4);
    out.writeInt (rf64 ? seeDs64 : (int) (juce::uint32) riffSize);
    out.write ("WAVE", 4);

    if (rf64)
    {
        out.write ("ds64", 4);
        out.writeInt (28);
        out.writeInt64 (riffSize);
        out.writeInt64 (dataBytes);
        out.writeInt64 (numFrames);
        out.writeInt (0); // no sizes of other chunks
    }

    out.write ("fmt ", 4);
    out.writeInt (18);
    out.writeShort (3); // IEEE float
    out.writeShort ((short) numChannels);
    out.writeInt ((int) rate);
    // The byte rate is rate × channels × 4, for example 48000 × 2 × 4 = 384,000.
    out.writeInt ((int) (rate * (juce::uint32) numChannels * 4));
    out.writeShort ((short) (numChannels * 4)); // bytes per frame
    out.writeShort (32);
    out.writeShort (0); // no extension

    out.write ("fact", 4);
    out.writeInt (4);
    out.writeInt (rf64 ? seeDs64 : (int) (juce::uint32) numFrames);

    out.write ("data", 4);
    out.writeInt (rf64 ? seeDs64 : (int) (juce::uint32) dataBytes);

    return out.getMemoryBlock();
}

// Writes a whole buffer in one go and picks RF64 by itself. Returns false if the file cannot be
// opened or the write fails.
bool WavRecorder::writeWavFile (const juce::File& file, const float* interleaved, juce::int64 numFrames,
                                int numChannels, double sampleRate)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk())
        return false;

    const auto header = makeWavHeader (numFrames, numChannels, sampleRate, needsRF64 (numFrames, numChannels));
    out.write (header.getData(), header.getSize());
    out.write (interleaved, (size_t) numFrames * (size_t) numChannels * sizeof (float));
    out.flush();
    return out.getStatus().wasOk();
}

} // namespace reruduz::listen
