/*
 * Wraps libFLAC as an Encoder that writes FLAC in Ogg and hands out whole Ogg pages. start()
 * builds and configures a libFLAC encoder with only a write callback, so the library streams
 * without seeking. encode() turns floats into 24-bit integers for libFLAC, whose bytes arrive in
 * write(), are cut into pages by OggPageSplitter and reach pageMade(). pageMade() marks pages as
 * header until the first page with a nonzero granule position. finish() flushes libFLAC and then
 * deletes it.
 */
#include "Encoder.h"
#include "EncoderFactory.h"
#include "OggPages.h"

#include <FLAC/stream_encoder.h>

#include <cmath>
#include <random>
#include <vector>

namespace reruduz::broadcast
{

namespace
{
/** FLAC in Ogg through libFLAC, lossless at 24 bits. Written as a stream
    (no seeking back to fill in the totals), in blocks of 1152 frames so
    that a page leaves about every 24 ms at 48 kHz. */
class FlacOggEncoder final : public Encoder
{
public:
    FlacOggEncoder (const EncoderSettings& s, Output o)
        : settings (s), output (std::move (o)), pages ([this] (OggPageSplitter::Page&& page) { pageMade (std::move (page)); })
    {
    }

    ~FlacOggEncoder() override { close(); }

    bool start (double sampleRate, int numChannels, std::string& error) override
    {
        // Any libFLAC encoder left from before is deleted first, and inHeader is reset so the new
        // stream's first pages count as header.
        close();
        channels = numChannels;
        inHeader = true;
        flac = FLAC__stream_encoder_new();
        if (flac == nullptr)
        {
            error = "the FLAC encoder could not start";
            return false;
        }

        // The mask keeps the random serial within 31 bits, so it stays non-negative.
        FLAC__stream_encoder_set_ogg_serial_number (flac, (long) (std::random_device{}() & 0x7fffffff));
        FLAC__stream_encoder_set_channels (flac, (uint32_t) numChannels);
        FLAC__stream_encoder_set_bits_per_sample (flac, (uint32_t) settings.flacBitsPerSample);
        FLAC__stream_encoder_set_sample_rate (flac, (uint32_t) sampleRate);
        FLAC__stream_encoder_set_compression_level (flac, 5);
        FLAC__stream_encoder_set_blocksize (flac, 1152);

        // this goes through as client data, which write() turns back into the encoder. The other
        // callbacks are null, so libFLAC cannot seek back.
        const auto status = FLAC__stream_encoder_init_ogg_stream (flac, nullptr, &FlacOggEncoder::write, nullptr,
                                                                  nullptr, nullptr, this);
        if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        {
            // The status also indexes libFLAC's table of status texts for the message.
            error = std::string ("the FLAC encoder refused: ") + FLAC__StreamEncoderInitStatusString[status];
            close();
            return false;
        }
        return true;
    }

    void encode (const float* interleaved, int numFrames) override
    {
        if (flac == nullptr || numFrames <= 0)
            return;

        // Full scale is 2^(bits-1); the caller has clipped to it already.
        const auto scale = std::ldexp (1.0, settings.flacBitsPerSample - 1);
        // With 24 bits, scale is 8388608: 1.0 rounds to 8388608 and is held to 8388607, while -1.0
        // stays at -8388608.
        const auto largest = (FLAC__int32) scale - 1, smallest = (FLAC__int32) -scale;
        // This holds one integer per sample: numFrames times the channel count start() was given.
        samples.resize ((size_t) (numFrames * channels));
        for (size_t i = 0; i < samples.size(); ++i)
        {
            const auto value = (FLAC__int32) std::lrint (interleaved[i] * scale);
            samples[i] = std::min (largest, std::max (smallest, value));
        }
        FLAC__stream_encoder_process_interleaved (flac, samples.data(), (uint32_t) numFrames);
    }

    void finish() override
    {
        if (flac == nullptr)
            return;
        FLAC__stream_encoder_finish (flac);
        close();
    }

private:
    static FLAC__StreamEncoderWriteStatus write (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                 uint32_t, uint32_t, void* self)
    {
        // Every byte block is accepted; pages reach the output only once OggPageSplitter has a
        // whole one.
        static_cast<FlacOggEncoder*> (self)->pages.add (buffer, bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    void pageMade (OggPageSplitter::Page&& page)
    {
        // The header pages (the mapping with STREAMINFO, the comments) come
        // first and stand at granule position 0; audio pages after them.
        if (page.granulePosition != 0)
            inHeader = false;
        // inHeader stays false until start() runs again, so a later audio page with granule
        // position 0 is not marked as header.
        output (std::move (page.bytes), inHeader);
    }

    void close()
    {
        // This deletes without finishing; only finish() flushes what libFLAC holds.
        if (flac != nullptr)
            FLAC__stream_encoder_delete (flac);
        flac = nullptr;
    }

    const EncoderSettings settings;
    const Output output;
    OggPageSplitter pages;
    // This is null before start, after finish() and after a failed start; encode() and finish()
    // then do nothing.
    FLAC__StreamEncoder* flac = nullptr;
    int channels = 0;
    // True until the first page with a nonzero granule position.
    bool inHeader = true;
    std::vector<FLAC__int32> samples;
};
} // namespace

std::unique_ptr<Encoder> makeFlacOggEncoder (const EncoderSettings& settings, Encoder::Output output)
{
    return std::make_unique<FlacOggEncoder> (settings, std::move (output));
}

} // namespace reruduz::broadcast
