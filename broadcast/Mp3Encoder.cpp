/*
 * Wraps LAME as one kind of Encoder: start sets up a constant-rate encoder, encode feeds it
 * interleaved floats, finish flushes and closes it, and the bytes LAME makes pass through an
 * Mp3FrameSplitter so output is called with whole frames.
 */
#include "Encoder.h"
#include "EncoderFactory.h"
#include "Mp3Frames.h"

#include <lame/lame.h>

#include <vector>

namespace reruduz::broadcast
{

namespace
{
/** MP3 through LAME, at a constant bit rate, with no VBR header (a stream
    has no end to go back to). Rates above 48 kHz are resampled to 48 kHz by
    the library: MP3 has none higher. */
class Mp3Encoder final : public Encoder
{
public:
    Mp3Encoder (const EncoderSettings& s, Output o) : settings (s), output (std::move (o)) {}
    ~Mp3Encoder() override { close(); }

    bool start (double sampleRate, int numChannels, std::string& error) override
    {
        // start may run again for a new rate or channel count: the old encoder is closed and any
        // half frame left from the last run is dropped.
        close();
        channels = numChannels;
        frames = {};
        lame = lame_init();
        if (lame == nullptr)
        {
            error = "the MP3 encoder could not start";
            return false;
        }

        lame_set_in_samplerate (lame, (int) sampleRate);
        if (sampleRate > 48000)
            lame_set_out_samplerate (lame, 48000);
        lame_set_num_channels (lame, numChannels);
        lame_set_mode (lame, numChannels == 1 ? MONO : JOINT_STEREO);
        lame_set_VBR (lame, vbr_off);
        lame_set_brate (lame, settings.mp3KilobitsPerSecond);
        lame_set_bWriteVbrTag (lame, 0);
        lame_set_quality (lame, 3);

        if (lame_init_params (lame) < 0)
        {
            error = "the MP3 encoder refused " + std::to_string ((int) sampleRate) + " Hz with "
                    + std::to_string (numChannels) + " channels";
            close();
            return false;
        }
        return true;
    }

    void encode (const float* interleaved, int numFrames) override
    {
        if (lame == nullptr || numFrames <= 0)
            return;

        left.resize ((size_t) numFrames);
        right.resize ((size_t) numFrames);
        // LAME gets two planes, the first channel and the last: stereo gives 0 and 1, six channels
        // give 0 and 5, and mono copies channel 0 into both.
        for (int i = 0; i < numFrames; ++i)
        {
            left[(size_t) i] = interleaved[(size_t) (i * channels)];
            right[(size_t) i] = interleaved[(size_t) (i * channels + channels - 1)];
        }

        // LAME's own bound for what one call can make.
        encoded.resize ((size_t) numFrames * 5 / 4 + 7200);
        // For 1024 frames the buffer is 1024 * 5 / 4 + 7200 = 8480 bytes; a negative result from
        // LAME is an error, which send ignores.
        const auto size = lame_encode_buffer_ieee_float (lame, left.data(), right.data(), numFrames,
                                                         encoded.data(), (int) encoded.size());
        send (size);
    }

    void finish() override
    {
        if (lame == nullptr)
            return;
        // The flush makes at most 7200 bytes; after close, encode and finish return at once until
        // start runs again.
        encoded.resize (7200);
        send (lame_encode_flush (lame, encoded.data(), (int) encoded.size()));
        close();
    }

private:
    // Whole frames only: a listener may start with any piece.
    void send (int size)
    {
        if (size <= 0)
            return;
        frames.add (encoded.data(), (size_t) size);
        // The tail of an unfinished frame waits in the splitter for the next call.
        if (auto whole = frames.takeWholeFrames(); ! whole.empty())
            output (std::move (whole), false);
    }

    void close()
    {
        if (lame != nullptr)
            lame_close (lame);
        lame = nullptr;
    }

    const EncoderSettings settings;
    const Output output;
    lame_global_flags* lame = nullptr;
    int channels = 0;
    std::vector<float> left, right;
    std::vector<unsigned char> encoded;
    Mp3FrameSplitter frames;
};
} // namespace

std::unique_ptr<Encoder> makeMp3Encoder (const EncoderSettings& settings, Encoder::Output output)
{
    return std::make_unique<Mp3Encoder> (settings, std::move (output));
}

} // namespace reruduz::broadcast
