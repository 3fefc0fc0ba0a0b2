#pragma once

#include "StreamFormat.h"

#include <functional>
#include <memory>
#include <string>

namespace reruduz::broadcast
{

struct EncoderSettings
{
    int opusBitsPerSecond = 256000;
    int mp3KilobitsPerSecond = 320;
    int flacBitsPerSample = 24;
};

/** One format's encoder, from start() to finish(): one encoded stream.

    It takes frames of interleaved float samples, already cut to the channels
    it was started with (channelsFor()) and, for integer formats, clipped to
    full scale. What it makes goes to the output, in pieces a listener may
    start from: whole Ogg pages, or whatever MP3 frames the library hands
    over. Pieces marked as header are what every listener needs first (the
    Ogg streams' header pages; MP3 has none). */
class Encoder
{
public:
    using Output = std::function<void (std::string&& bytes, bool isHeader)>;

    virtual ~Encoder() = default;

    /** Begins a stream; false, with the library's reason, when it refuses. */
    virtual bool start (double sampleRate, int numChannels, std::string& error) = 0;

    virtual void encode (const float* interleaved, int numFrames) = 0;

    /** Ends the stream: what the encoder holds back comes out. */
    virtual void finish() = 0;
};

/** How many of a stream's channels the format carries: MP3 at most two,
    Opus and FLAC at most eight; beyond that, the first two. */
int channelsFor (StreamFormat format, int streamChannels);

std::unique_ptr<Encoder> makeEncoder (StreamFormat format, const EncoderSettings& settings, Encoder::Output output);

} // namespace reruduz::broadcast
