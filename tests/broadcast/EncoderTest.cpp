// The three encoders, decoded by an independent decoder (ffmpeg) and compared
// with what went in; and the Ogg page splitter they rely on.

#include "Decoded.h"
#include "TestSignal.h"

#include "Encoder.h"
#include "Mp3Frames.h"
#include "OggPages.h"

#include <gtest/gtest.h>

using namespace reruduz::broadcast;
using namespace reruduz::broadcast::testing;

namespace
{
// Everything one encoder handed to its callback, joined together, with counts that show whether
// all header pieces came first.
struct Encoded
{
    std::string bytes;
    int headerPieces = 0, pieces = 0;
    bool headerAfterAudio = false;
};

/** Encodes the whole signal in packets of 128 frames, as the relay does. */
Encoded encode (StreamFormat format, double rate, int channels, const std::vector<float>& signal)
{
    Encoded out;
    auto encoder = makeEncoder (format, {}, [&] (std::string&& bytes, bool isHeader) {
        // pieces counts both kinds, so this is set when a header arrives after an audio piece. For
        // example, header, header, audio, header gives pieces 3 against headerPieces 2 at the
        // fourth piece, which sets it.
        out.headerAfterAudio |= isHeader && out.pieces > out.headerPieces;
        out.headerPieces += isHeader ? 1 : 0;
        ++out.pieces;
        out.bytes += bytes;
    });
    std::string error;
    // This is EXPECT, not ASSERT: a failed start is reported with its message and encoding still
    // goes ahead.
    EXPECT_TRUE (encoder->start (rate, channels, error)) << error;
    const auto frames = signal.size() / (size_t) channels;
    // The last call takes the remainder. Four seconds at 44.1 kHz is 176400 frames: 1378 packets
    // of 128 and a final one of 16.
    for (size_t at = 0; at < frames; at += 128)
        encoder->encode (signal.data() + at * (size_t) channels, (int) std::min<size_t> (128, frames - at));
    // Whatever finish flushes arrives through the same callback, so it is in out before this
    // returns.
    encoder->finish();
    return out;
}

struct RoundTrip
{
    const char* name;
    StreamFormat format;
    double rate;
    int channels;
};

class EncoderRoundTrip : public ::testing::TestWithParam<RoundTrip>
{};
} // namespace

TEST_P (EncoderRoundTrip, AnIndependentDecoderHearsWhatWentIn)
{
    const auto c = GetParam();
    const auto reference = clipped (testSignal (c.rate, c.channels, 4.0));
    const auto encoded = encode (c.format, c.rate, c.channels, reference);
    ASSERT_FALSE (encoded.bytes.empty());
    EXPECT_FALSE (encoded.headerAfterAudio) << "header pieces come first";
    if (isOgg (c.format))
        EXPECT_GE (encoded.headerPieces, 1);

    const auto frames = reference.size() / (size_t) c.channels;

    if (c.format == StreamFormat::flac)
    {
        // Lossless: every sample exactly, at 24 bits.
        const auto decoded = decodeWithFfmpeg (encoded.bytes, "ogg", c.channels, true);
        EXPECT_EQ (decoded.errors, "");
        ASSERT_EQ (decoded.frames(), frames);
        size_t differing = 0;
        for (size_t i = 0; i < reference.size(); ++i)
        {
            // Each float maps to round(x × 2^23), capped at 8388607 because 1.0 would give
            // 8388608.
            const auto expected = std::min (8388607L, std::lrint (reference[i] * 8388608.0));
            differing += decoded.integers[i] != expected ? 1 : 0;
        }
        EXPECT_EQ (differing, 0u);
        return;
    }

    // Opus is handed to ffmpeg as .opus, and any other lossy format here as .mp3.
    const auto decoded = decodeWithFfmpeg (encoded.bytes, extensionOf (c.format) == "opus" ? "opus" : "mp3", c.channels);
    EXPECT_EQ (decoded.errors, "");
    // The codec's delay is the lag, up to 4096 frames, with the best channel-0 correlation over
    // frames 4800 to 14400. Every later measure is aligned by it.
    const auto lag = bestLag (reference, c.channels, decoded, 4096);
    // The decoded stream may fall up to 2048 frames short of the reference plus the delay before
    // this fails.
    ASSERT_GE (decoded.frames(), frames + lag - 2048) << "the decoded stream is short";

    for (int ch = 0; ch < c.channels; ++ch)
    {
        // The first and last 4800 frames are left out of the whole-signal measures.
        const auto end = frames - 4800;
        EXPECT_GE (correlation (reference, c.channels, ch, decoded, ch, lag, 4800, end), 0.99) << "channel " << ch;
        // The level is 10·log10 of the energy ratio, so a 0.5 dB bound allows about 12% more or
        // less energy.
        EXPECT_NEAR (levelDifferenceDb (reference, c.channels, ch, decoded, lag, 4800, end), 0.0, 0.5) << "channel " << ch;
        // No gaps: every 100 ms is the signal.
        const auto window = (size_t) (c.rate / 10);
        for (size_t from = 4800; from + window <= end; from += window)
            ASSERT_GE (correlation (reference, c.channels, ch, decoded, ch, lag, from, from + window), 0.95)
                << "channel " << ch << " at " << (double) from / c.rate << " s";
    }
    // The absolute value is used, so an inverted copy of the left channel in the right would fail
    // as well.
    if (c.channels == 2)
        EXPECT_LT (std::abs (correlation (reference, 2, 0, decoded, 1, lag, 4800, frames - 4800)), 0.2)
            << "left and right are not swapped or mixed";
}

// Each case's name field becomes its test's name.
INSTANTIATE_TEST_SUITE_P (
    Formats, EncoderRoundTrip,
    ::testing::Values (RoundTrip { "opusStereo", StreamFormat::opus, 48000, 2 },
                       RoundTrip { "opusMono", StreamFormat::opus, 48000, 1 },
                       RoundTrip { "mp3Stereo", StreamFormat::mp3, 48000, 2 },
                       RoundTrip { "mp3Mono44k", StreamFormat::mp3, 44100, 1 },
                       RoundTrip { "flacStereo", StreamFormat::flac, 48000, 2 },
                       RoundTrip { "flacStereo96k", StreamFormat::flac, 96000, 2 },
                       RoundTrip { "flacMono44k", StreamFormat::flac, 44100, 1 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// However the bytes are handed over, the same whole pages come out.
class OggSplitting : public ::testing::TestWithParam<size_t>
{};

TEST_P (OggSplitting, GivesTheSameWholePagesForAnyPieces)
{
    std::vector<std::string> pieces;
    auto encoder = makeEncoder (StreamFormat::opus, {}, [&] (std::string&& bytes, bool) { pieces.push_back (bytes); });
    std::string error;
    ASSERT_TRUE (encoder->start (48000, 2, error));
    const auto signal = testSignal (48000, 2, 1.0);
    encoder->encode (signal.data(), 48000);
    encoder->finish();

    // These 26 bytes of text before the first page must be skipped and counted, and must not
    // disturb the pages after them.
    std::string stream = "junk before the first page";
    for (const auto& piece : pieces)
        stream += piece;

    std::vector<std::string> pages;
    OggPageSplitter splitter ([&] (OggPageSplitter::Page&& page) { pages.push_back (page.bytes); });
    // A step of 0 means the whole stream in one call; 1, 7 and 4096 cut pages at every byte, at
    // odd places and in large blocks.
    const auto step = GetParam() == 0 ? stream.size() : GetParam();
    for (size_t at = 0; at < stream.size(); at += step)
        splitter.add (reinterpret_cast<const uint8_t*> (stream.data()) + at, std::min (step, stream.size() - at));

    // libopusenc hands over whole pages: they are the reference.
    EXPECT_EQ (pages, pieces);
    EXPECT_EQ (splitter.getSkippedBytes(), 26);
}

INSTANTIATE_TEST_SUITE_P (Pieces, OggSplitting, ::testing::Values (0u, 1u, 7u, 4096u));

//==============================================================================
// MP3 comes in whole frames, so that a listener may start with any piece.
namespace
{
/** True when `bytes` is whole MP3 frames, one after another. */
bool isWholeFrames (const std::string& bytes)
{
    const auto* data = reinterpret_cast<const uint8_t*> (bytes.data());
    size_t at = 0;
    // Walks frame by frame using each header's length; a header needs 4 bytes. Leftover bytes, or
    // a length that overshoots the end, fail the final check, and an empty string counts as whole.
    while (at + 4 <= bytes.size())
    {
        const auto length = mp3FrameLength (data + at);
        // A length of 0 means no valid frame header at this position.
        if (length == 0)
            return false;
        at += length;
    }
    return at == bytes.size();
}
} // namespace

TEST (Mp3Frames, EveryPieceTheEncoderGivesIsWholeFrames)
{
    std::vector<std::string> pieces;
    auto encoder = makeEncoder (StreamFormat::mp3, {}, [&] (std::string&& bytes, bool) { pieces.push_back (bytes); });
    std::string error;
    ASSERT_TRUE (encoder->start (48000, 2, error)) << error;
    const auto signal = testSignal (48000, 2, 2.0);
    // Two seconds at 48 kHz is 96000 frames, fed as 750 packets of 128 frames.
    for (int frame = 0; frame < 96000; frame += 128) // as the plug-in's packets come
        encoder->encode (signal.data() + frame * 2, 128);
    encoder->finish();

    // Requiring more than ten pieces means the check covers many pieces, not just one.
    ASSERT_GT (pieces.size(), 10u);
    for (size_t i = 0; i < pieces.size(); ++i)
        EXPECT_TRUE (isWholeFrames (pieces[i])) << "piece " << i << " of " << pieces[i].size() << " bytes";
}

class Mp3Splitting : public ::testing::TestWithParam<size_t>
{};

TEST_P (Mp3Splitting, GivesTheWholeFramesForAnyPiecesAndSkipsWhatIsNoFrame)
{
    std::string stream;
    auto encoder = makeEncoder (StreamFormat::mp3, {}, [&] (std::string&& bytes, bool) { stream += bytes; });
    std::string error;
    ASSERT_TRUE (encoder->start (44100, 1, error)) << error;
    const auto signal = testSignal (44100, 1, 1.0);
    encoder->encode (signal.data(), 44100);
    encoder->finish();

    // The junk must be skipped entirely, with every byte of it counted, and none of it may reach
    // the output.
    const std::string junk = "\xff\xff junk \xff";
    const auto input = junk + stream;
    Mp3FrameSplitter splitter;
    std::string out;
    const auto step = GetParam() == 0 ? input.size() : GetParam();
    for (size_t at = 0; at < input.size(); at += step)
    {
        splitter.add (reinterpret_cast<const uint8_t*> (input.data()) + at, std::min (step, input.size() - at));
        // Each take returns only complete frames. Bytes of a frame cut across add calls stay in
        // the splitter until the rest arrives.
        const auto frames = splitter.takeWholeFrames();
        EXPECT_TRUE (isWholeFrames (frames));
        out += frames;
    }
    // Joined together, the frames taken must be exactly the encoder's output.
    EXPECT_EQ (out, stream);
    EXPECT_EQ (splitter.getSkippedBytes(), (int64_t) junk.size());
}

INSTANTIATE_TEST_SUITE_P (Pieces, Mp3Splitting, ::testing::Values (0u, 1u, 7u, 4096u));
