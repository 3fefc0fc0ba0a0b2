/*
 * Tests for WavRecorder, which writes float frames, and silence for gaps, to a 32-bit float WAV or
 * to a headerless raw float file. It opens a target, takes frames and stream changes, and writes
 * the rate into the header when finish is called. When the channel count or the measured rate of a
 * stream changes, it moves on to further files. The tests read results back with the
 * testing_support WAV parser, or as raw bytes. They check the plain-WAV and RF64 header sizes at
 * their limits. A final test has libsndfile, loaded at runtime, read the headers as a separate
 * check.
 */
#include "FloatWav.h"
#include "WavRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using reruduz::listen::WavRecorder;

// Two stereo frames, three silent frames (six zero samples) and one more frame make 6 frames, or
// 12 samples. The tiny 1.0e-30 value must come back exactly. The rate given to finish ends up in
// the header, and no ".part" file may be left beside the target.
TEST (WavRecorder, FloatWavWithGapsAsSilenceAtTheRateGivenLast)
{
    juce::TemporaryFile temp (".wav");
    WavRecorder recorder;
    juce::String error;
    ASSERT_TRUE (recorder.open (temp.getFile(), false, error)) << error;

    const float first[] { 0.5f, -0.5f, 0.25f, -0.25f };
    const float second[] { 1.0e-30f, -1.0f };
    recorder.writeFrames (first, 2, 2);
    recorder.writeSilence (3, 2);
    recorder.writeFrames (second, 1, 2);
    recorder.writeFrames (first, 4, 1); // another channel count: never written
    ASSERT_TRUE (recorder.finish (96000, error)) << error;

    EXPECT_EQ (recorder.getFramesWritten(), 6);
    EXPECT_EQ (recorder.getSilenceFrames(), 3);
    EXPECT_FALSE (temp.getFile().getSiblingFile (temp.getFile().getFileName() + ".part").exists());

    const auto wav = testing_support::readFloatWav (temp.getFile());
    // A RIFF size field counts every byte after its own 8-byte tag and size, so it is the file
    // size less 8.
    EXPECT_EQ (wav.riffSize + 8, wav.fileSize);
    EXPECT_EQ (wav.format, 3);
    EXPECT_EQ (wav.channels, 2);
    EXPECT_EQ (wav.bits, 32);
    EXPECT_EQ (wav.rate, 96000u);
    const std::vector<float> expected { 0.5f, -0.5f, 0.25f, -0.25f, 0, 0, 0, 0, 0, 0, 1.0e-30f, -1.0f };
    EXPECT_EQ (wav.samples, expected);
}

// In raw mode the file holds only the sample bytes, here 3 floats in 12 bytes, with no header.
TEST (WavRecorder, RawKeepsTheSamplesAsTheyCame)
{
    juce::TemporaryFile temp (".f32");
    WavRecorder recorder;
    juce::String error;
    ASSERT_TRUE (recorder.open (temp.getFile(), true, error));
    const float samples[] { 0.1f, 0.2f, 0.3f };
    recorder.writeFrames (samples, 3, 1);
    ASSERT_TRUE (recorder.finish (48000, error));

    juce::MemoryBlock bytes;
    temp.getFile().loadFileAsData (bytes);
    ASSERT_EQ (bytes.getSize(), sizeof (samples));
    EXPECT_EQ (std::memcmp (bytes.getData(), samples, sizeof (samples)), 0);
}

// A gap of a billion frames writes only maxGapFillFrames of silence, and the silence count reports
// that capped number.
TEST (WavRecorder, HugeGapsAreFilledOnlySoFar)
{
    juce::TemporaryFile temp (".f32");
    WavRecorder recorder;
    juce::String error;
    ASSERT_TRUE (recorder.open (temp.getFile(), true, error));
    recorder.writeSilence (1'000'000'000, 1);
    EXPECT_EQ (recorder.getSilenceFrames(), WavRecorder::maxGapFillFrames);
    ASSERT_TRUE (recorder.finish (48000, error));
}

// The error text must name the directory that could not be written.
TEST (WavRecorder, UnwritableTargetIsAClearError)
{
    WavRecorder recorder;
    juce::String error;
    EXPECT_FALSE (recorder.open (juce::File ("/nonexistent-dir/x.wav"), false, error));
    EXPECT_TRUE (error.contains ("/nonexistent-dir")) << error;
}

namespace
{
/** One stream as the recorder gets it: its layout, its length, and the rate
    estimated for it by the end (0: too short for an estimate). */
struct StreamPart
{
    // Frames are per channel, so a part holds frames times channels samples.
    int channels;
    int frames;
    double rate;
};

struct ExpectedFile
{
    // When rateMeasured is true, the file's rate came from a stream estimate rather than from the
    // fallback rate given to finish.
    int channels;
    double rate;
    bool rateMeasured;
    // Indexes into SplitCase::parts. Several indexes mean those parts follow one another in the
    // same file.
    std::vector<int> streams; // the parts it holds, in order
};

struct SplitCase
{
    const char* label;
    bool raw;
    std::vector<StreamPart> parts;
    // Passed to finish, and expected only in files for which no stream gave an estimate.
    double fallbackRate;
    std::vector<ExpectedFile> files;
};

void PrintTo (const SplitCase& c, std::ostream* os) { *os << c.label; }

/** Samples that tell every part and frame apart. */
std::vector<float> samplesOf (const StreamPart& part, int index)
{
    // Part index i gets values (i + 1) * 1000 plus the sample's position, so part 1's third sample
    // is 2002.
    std::vector<float> samples ((size_t) (part.frames * part.channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) (index + 1) * 1000.0f + (float) i;
    return samples;
}

std::vector<float> readRaw (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    // Any trailing bytes short of a whole float are dropped.
    std::vector<float> samples (bytes.getSize() / sizeof (float));
    std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
    return samples;
}
} // namespace

class StreamFiles : public ::testing::TestWithParam<SplitCase>
{};

TEST_P (StreamFiles, OneLayoutAtOneRatePerFile)
{
    const auto& c = GetParam();
    // The temporary path is made into a directory so that the recorder's later files land beside
    // the target, and it is deleted with its contents at the end.
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto target = folder.getFile().getChildFile (c.raw ? "mix.f32" : "mix.wav");

    WavRecorder recorder;
    juce::String error;
    ASSERT_TRUE (recorder.open (target, c.raw, error)) << error;
    for (size_t i = 0; i < c.parts.size(); ++i)
    {
        const auto& part = c.parts[i];
        // The rate is set after a stream's frames, so each stream reports its estimate at its end,
        // as the test cases model it.
        recorder.startStream (part.channels);
        const auto samples = samplesOf (part, (int) i);
        recorder.writeFrames (samples.data(), part.frames, part.channels);
        recorder.setStreamRate (part.rate);
    }
    ASSERT_TRUE (recorder.finish (c.fallbackRate, error)) << error;

    const auto& files = recorder.getFiles();
    ASSERT_EQ (files.size(), c.files.size()) << c.label;

    for (size_t f = 0; f < files.size(); ++f)
    {
        const auto& expected = c.files[f];
        // The first file keeps the target's name, and later ones add "-N" before the extension, so
        // the second is mix-2.wav.
        const auto name = f == 0 ? target.getFileName()
                                 : "mix-" + juce::String ((int) f + 1) + target.getFileExtension();
        EXPECT_EQ (files[f].file, folder.getFile().getChildFile (name)) << c.label;

        std::vector<float> expectedSamples;
        for (auto index : expected.streams)
        {
            const auto samples = samplesOf (c.parts[(size_t) index], index);
            expectedSamples.insert (expectedSamples.end(), samples.begin(), samples.end());
        }

        EXPECT_EQ (files[f].channels, expected.channels) << c.label << ", file " << f;
        EXPECT_EQ (files[f].frames, (juce::int64) expectedSamples.size() / expected.channels) << c.label << ", file " << f;

        // Raw files carry no rate, so only their channel count, frame count and samples are
        // checked.
        if (c.raw)
        {
            EXPECT_EQ (readRaw (files[f].file), expectedSamples) << c.label << ", file " << f;
            continue;
        }

        EXPECT_EQ (files[f].sampleRate, expected.rate) << c.label << ", file " << f;
        EXPECT_EQ (files[f].rateMeasured, expected.rateMeasured) << c.label << ", file " << f;
        const auto wav = testing_support::readFloatWav (files[f].file);
        EXPECT_EQ (wav.channels, expected.channels) << c.label << ", file " << f;
        EXPECT_EQ (wav.rate, (juce::uint32) expected.rate) << c.label << ", file " << f;
        EXPECT_EQ (wav.samples, expectedSamples) << c.label << ", file " << f;
    }

    EXPECT_FALSE (folder.getFile().getChildFile ("mix.wav.part").exists());
    // Also shows that a stream with no frames leaves no empty file behind.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFiles), (int) files.size())
        << "no other files, no empty ones";
    folder.getFile().deleteRecursively();
}

// A part with rate 0 stays in the current file at that file's rate. A mono part with no estimate
// opens a new file at the previous rate, unmeasured. In raw mode only the channel count splits
// files, so the mono parts at 48000 and 96000 Hz share one file.
INSTANTIATE_TEST_SUITE_P (Cases, StreamFiles, ::testing::Values (
    SplitCase { "a new stream too short for an estimate keeps the file's rate", false,
                { { 2, 1000, 96000 }, { 2, 300, 0 } }, 48000, { { 2, 96000, true, { 0, 1 } } } },
    SplitCase { "a stream at another rate goes on in a new file", false,
                { { 2, 1000, 96000 }, { 2, 500, 44100 } }, 48000, { { 2, 96000, true, { 0 } }, { 2, 44100, true, { 1 } } } },
    SplitCase { "another channel count goes on in a new file, at the rate before it", false,
                { { 2, 1000, 44100 }, { 1, 700, 0 } }, 48000, { { 2, 44100, true, { 0 } }, { 1, 44100, false, { 1 } } } },
    SplitCase { "back to the first layout: a third file", false,
                { { 2, 100, 48000 }, { 1, 100, 48000 }, { 2, 100, 48000 } }, 48000,
                { { 2, 48000, true, { 0 } }, { 1, 48000, true, { 1 } }, { 2, 48000, true, { 2 } } } },
    SplitCase { "an empty stream between leaves no file", false,
                { { 2, 100, 96000 }, { 1, 0, 0 }, { 2, 100, 0 } }, 48000, { { 2, 96000, true, { 0, 2 } } } },
    SplitCase { "no estimate at all: the fallback rate", false,
                { { 2, 100, 0 } }, 44100, { { 2, 44100, false, { 0 } } } },
    SplitCase { "raw: another channel count goes on in a new file", true,
                { { 2, 100, 48000 }, { 1, 50, 48000 }, { 1, 10, 96000 }, { 2, 20, 48000 } }, 48000,
                { { 2, 0, false, { 0 } }, { 1, 0, false, { 1, 2 } }, { 2, 0, false, { 3 } } } }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

struct HeaderCase
{
    const char* label;
    juce::int64 frames;
    int channels;
    bool rf64;
};

void PrintTo (const HeaderCase& c, std::ostream* os) { *os << c.label; }

class WavHeader : public ::testing::TestWithParam<HeaderCase>
{};

// A plain WAV's RIFF size (the file's size less 8) is a 32-bit field; past
// it, RF64 carries the sizes in its "ds64" chunk.
TEST_P (WavHeader, PlainUpTo4GiBThenRF64)
{
    const auto& c = GetParam();
    EXPECT_EQ (WavRecorder::needsRF64 (c.frames, c.channels), c.rf64) << c.label;

    // makeWavHeader returns only the header. The data bytes are frames times channels times 4, for
    // 32-bit float samples.
    const auto header = WavRecorder::makeWavHeader (c.frames, c.channels, 48000, c.rf64);
    const auto wav = testing_support::parseFloatWav (header.getData(), header.getSize());
    const auto dataBytes = c.frames * c.channels * 4;

    EXPECT_EQ (wav.rf64, c.rf64) << c.label;
    // The RIFF size is checked as if the data followed the header, so it is the header less 8,
    // plus the data bytes.
    EXPECT_EQ (wav.riffSize, (juce::int64) header.getSize() - 8 + dataBytes) << c.label;
    if (! c.rf64)
    {
        EXPECT_LE (wav.riffSize, (juce::int64) 0xFFFFFFFF) << c.label;
    }
    EXPECT_EQ (wav.dataSize, dataBytes) << c.label;
    EXPECT_EQ (wav.factFrames, c.frames) << c.label;
    EXPECT_EQ (wav.format, 3) << c.label;
    EXPECT_EQ (wav.channels, c.channels) << c.label;
    EXPECT_EQ (wav.bits, 32) << c.label;
    EXPECT_EQ (wav.rate, 48000u) << c.label;

    // The 32-bit fields of RF64 say "see ds64".
    juce::MemoryInputStream in (header, false);
    // Skips the 4-byte RIFF or RF64 tag to read the 32-bit size field.
    in.skipNextBytes (4);
    const auto riffField = (juce::uint32) in.readInt();
    EXPECT_EQ (riffField == 0xFFFFFFFF, c.rf64) << c.label;
    // The data chunk's size field is the header's last 4 bytes, so the samples start right after
    // the header.
    in.setPosition ((juce::int64) header.getSize() - 4);
    const auto dataField = (juce::uint32) in.readInt();
    EXPECT_EQ (dataField, c.rf64 ? 0xFFFFFFFFu : (juce::uint32) dataBytes) << c.label;
}

// For mono, 50 + 4 * 1073741811 is 0xFFFFFFFF - 1. One frame more adds 4 bytes and passes the
// 32-bit limit, and for stereo one frame more adds 8.
INSTANTIATE_TEST_SUITE_P (Sizes, WavHeader, ::testing::Values (
    HeaderCase { "empty", 0, 2, false },
    HeaderCase { "one second", 48000, 2, false },
    // 50 header bytes count in the RIFF size: 50 + 8 * 536870905 = 0xFFFFFFFF - 5.
    HeaderCase { "stereo, largest plain", 536870905, 2, false },
    HeaderCase { "stereo, one frame more", 536870906, 2, true },
    HeaderCase { "mono, largest plain", 1073741811, 1, false },
    HeaderCase { "mono, one frame more", 1073741812, 1, true },
    HeaderCase { "four hours of 96 kHz stereo", 4LL * 3600 * 96000, 2, true },
    HeaderCase { "a day of 192 kHz, 8 channels", 24LL * 3600 * 192000, 8, true }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

namespace
{
// The few libsndfile calls needed, declared as its stable C interface has them.
struct SoundFileInfo
{
    // sf_open fills this by field position, so the order and types must match libsndfile's
    // SF_INFO, including the 64-bit frame count.
    juce::int64 frames;
    int samplerate, channels, format, sections, seekable;
};

using SfOpen = void* (*) (const char*, int, SoundFileInfo*);
using SfReadFloat = juce::int64 (*) (void*, float*, juce::int64);
using SfClose = int (*) (void*);
constexpr int sfmRead = 0x10;
constexpr int sfFormatTypeMask = 0x0FFF0000, sfFormatSubMask = 0x0000FFFF;
constexpr int sfFormatWav = 0x010000, sfFormatRf64 = 0x220000, sfFormatFloat = 0x0006;
} // namespace

class IndependentReader : public ::testing::TestWithParam<bool>
{};

TEST_P (IndependentReader, LibsndfileReadsTheHeaderAndSamples)
{
    const bool rf64 = GetParam();
    juce::DynamicLibrary sndfile;
    // The library is loaded by name at runtime, so machines without it skip the test instead of
    // failing to link.
    if (! sndfile.open ("libsndfile.so.1"))
        GTEST_SKIP() << "libsndfile is not installed";

    const auto sfOpen = (SfOpen) sndfile.getFunction ("sf_open");
    const auto sfReadFloat = (SfReadFloat) sndfile.getFunction ("sf_readf_float");
    const auto sfClose = (SfClose) sndfile.getFunction ("sf_close");
    ASSERT_TRUE (sfOpen != nullptr && sfReadFloat != nullptr && sfClose != nullptr);

    // A small file in either form, as finish() writes it.
    std::vector<float> samples (3 * 1000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::sin ((float) i * 0.01f) * ((i % 3) == 0 ? 1.0f : 0.5f);
    juce::TemporaryFile temp (".wav");
    {
        // The header and samples are written straight to a stream, as finish would lay them out.
        // The scope closes the stream before libsndfile opens the file.
        juce::FileOutputStream out (temp.getFile());
        const auto header = WavRecorder::makeWavHeader (1000, 3, 88200, rf64);
        out.write (header.getData(), header.getSize());
        out.write (samples.data(), samples.size() * sizeof (float));
    }

    SoundFileInfo info {};
    auto* file = sfOpen (temp.getFile().getFullPathName().toRawUTF8(), sfmRead, &info);
    ASSERT_NE (file, nullptr);
    EXPECT_EQ (info.format & sfFormatTypeMask, rf64 ? sfFormatRf64 : sfFormatWav);
    EXPECT_EQ (info.format & sfFormatSubMask, sfFormatFloat);
    EXPECT_EQ (info.frames, 1000);
    EXPECT_EQ (info.channels, 3);
    EXPECT_EQ (info.samplerate, 88200);

    // Three extra samples give room for the one extra frame requested, so reading past the data
    // chunk cannot overrun the buffer.
    std::vector<float> read (samples.size() + 3);
    // Asking for 1001 frames and getting 1000 shows that the reader stops where the header's data
    // size ends.
    EXPECT_EQ (sfReadFloat (file, read.data(), 1001), 1000);
    read.resize (samples.size());
    EXPECT_EQ (read, samples);
    sfClose (file);
}

INSTANTIATE_TEST_SUITE_P (Forms, IndependentReader, ::testing::Values (false, true),
                          [] (const auto& param) { return param.param ? "rf64" : "plain"; });
