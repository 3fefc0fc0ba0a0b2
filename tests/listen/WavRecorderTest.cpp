/*
 * Checks that WavRecorder writes captured float frames to a file, either as a 32-bit float WAV or,
 * when open gets true, as bare samples. Each test opens a temporary target, writes frames and
 * silence, then calls finish with the sample rate before reading the result back.
 */
#include "FloatWav.h"
#include "WavRecorder.h"

#include <gtest/gtest.h>

using reruduz::listen::WavRecorder;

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
    recorder.writeFrames (first, 4, 1);   // another channel count: never written
    ASSERT_TRUE (recorder.finish (96000, error)) << error;

    // Six frames are two stereo frames, three silent and one more; the mono write counts for
    // nothing.
    EXPECT_EQ (recorder.getFramesWritten(), 6);
    EXPECT_EQ (recorder.getSilenceFrames(), 3);
    // After finish, no ".part" sibling of the target is left beside it.
    EXPECT_FALSE (temp.getFile().getSiblingFile (temp.getFile().getFileName() + ".part").exists());

    const auto wav = testing_support::readFloatWav (temp.getFile());
    // The RIFF size field leaves out its own eight bytes of id and size.
    EXPECT_EQ (wav.riffSize + 8, wav.fileSize);
    // Format 3 is the WAV code for IEEE float samples.
    EXPECT_EQ (wav.format, 3);
    EXPECT_EQ (wav.channels, 2);
    EXPECT_EQ (wav.bits, 32);
    EXPECT_EQ (wav.rate, 96000u);
    const std::vector<float> expected { 0.5f, -0.5f, 0.25f, -0.25f, 0, 0, 0, 0, 0, 0, 1.0e-30f, -1.0f };
    EXPECT_EQ (wav.samples, expected);
}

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
    // No header: twelve bytes, the three floats alone.
    ASSERT_EQ (bytes.getSize(), sizeof (samples));
    EXPECT_EQ (std::memcmp (bytes.getData(), samples, sizeof (samples)), 0);
}

TEST (WavRecorder, HugeGapsAreFilledOnlySoFar)
{
    juce::TemporaryFile temp (".f32");
    WavRecorder recorder;
    juce::String error;
    ASSERT_TRUE (recorder.open (temp.getFile(), true, error));
    // Asking for a billion silent frames writes only maxGapFillFrames.
    recorder.writeSilence (1'000'000'000, 1);
    EXPECT_EQ (recorder.getSilenceFrames(), WavRecorder::maxGapFillFrames);
    ASSERT_TRUE (recorder.finish (48000, error));
}

TEST (WavRecorder, UnwritableTargetIsAClearError)
{
    WavRecorder recorder;
    juce::String error;
    EXPECT_FALSE (recorder.open (juce::File ("/nonexistent-dir/x.wav"), false, error));
    EXPECT_TRUE (error.contains ("/nonexistent-dir")) << error;
}
