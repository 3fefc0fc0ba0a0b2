/*
 * Chooses each format's encoder and how many of a stream's channels that format carries.
 */
#include "Encoder.h"
#include "EncoderFactory.h"

#include <algorithm>

namespace reruduz::broadcast
{

int channelsFor (StreamFormat format, int streamChannels)
{
    const auto most = format == StreamFormat::mp3 ? 2 : 8;
    // For example, MP3 with 6 channels carries 2, FLAC with 6 carries 6, FLAC with 10 carries 2,
    // and 0 channels gives 1.
    return streamChannels <= most ? std::max (1, streamChannels) : 2;
}

std::unique_ptr<Encoder> makeEncoder (StreamFormat format, const EncoderSettings& settings, Encoder::Output output)
{
    switch (format)
    {
        case StreamFormat::opus: return makeOpusOggEncoder (settings, std::move (output));
        case StreamFormat::mp3: return makeMp3Encoder (settings, std::move (output));
        case StreamFormat::flac: return makeFlacOggEncoder (settings, std::move (output));
    }
    // This is reached only by a value outside the three formats.
    return nullptr;
}

} // namespace reruduz::broadcast
