#include "Encoder.h"
#include "EncoderFactory.h"

#include <opus/opusenc.h>

namespace reruduz::broadcast
{

namespace
{
/** Opus in Ogg through libopusenc, pulled a page at a time. Input at rates
    other than 48 kHz is resampled by the library, as Opus requires. */
class OpusOggEncoder final : public Encoder
{
public:
    OpusOggEncoder (const EncoderSettings& s, Output o) : settings (s), output (std::move (o)) {}
    ~OpusOggEncoder() override { close(); }

    bool start (double sampleRate, int numChannels, std::string& error) override
    {
        close();
        comments = ope_comments_create();
        ope_comments_add (comments, "ENCODER", "Zuradero Dozo relay");

        int result = OPE_OK;
        const auto family = numChannels > 2 ? 1 : 0; // surround layouts beyond stereo
        encoder = ope_encoder_create_pull (comments, (opus_int32) sampleRate, numChannels, family, &result);
        if (encoder == nullptr)
        {
            error = std::string ("the Opus encoder refused: ") + ope_strerror (result);
            close();
            return false;
        }

        ope_encoder_ctl (encoder, OPUS_SET_BITRATE (settings.opusBitsPerSecond));
        // Pages of at most 100 ms, and no look-ahead for rate decisions: the
        // listener hears the mix a tenth of a second after it is made, not seconds.
        ope_encoder_ctl (encoder, OPE_SET_MUXING_DELAY (4800));
        ope_encoder_ctl (encoder, OPE_SET_DECISION_DELAY (0));

        ope_encoder_flush_header (encoder);
        takePages (false, true);
        return true;
    }

    void encode (const float* interleaved, int numFrames) override
    {
        if (encoder == nullptr || numFrames <= 0)
            return;
        ope_encoder_write_float (encoder, interleaved, numFrames);
        takePages (false, false);
    }

    void finish() override
    {
        if (encoder == nullptr)
            return;
        ope_encoder_drain (encoder);
        takePages (true, false);
        close();
    }

private:
    void takePages (bool flush, bool header)
    {
        unsigned char* page = nullptr;
        opus_int32 length = 0;
        while (ope_encoder_get_page (encoder, &page, &length, flush ? 1 : 0))
            output (std::string (reinterpret_cast<const char*> (page), (size_t) length), header);
    }

    void close()
    {
        if (encoder != nullptr)
            ope_encoder_destroy (encoder);
        if (comments != nullptr)
            ope_comments_destroy (comments);
        encoder = nullptr;
        comments = nullptr;
    }

    const EncoderSettings settings;
    const Output output;
    OggOpusComments* comments = nullptr;
    OggOpusEnc* encoder = nullptr;
};
} // namespace

std::unique_ptr<Encoder> makeOpusOggEncoder (const EncoderSettings& settings, Encoder::Output output)
{
    return std::make_unique<OpusOggEncoder> (settings, std::move (output));
}

} // namespace reruduz::broadcast
