#pragma once

#include "EncodedStream.h"

#include <array>
#include <memory>

namespace reruduz::broadcast
{

/** The encoded streams of the plug-in's audio, one per format. Each encodes
    only while somebody listens to it. */
class Broadcast
{
public:
    /** Every stream with these settings, each in its own format. */
    explicit Broadcast (const EncodedStream::Settings& settings = {})
    {
        for (auto format : { StreamFormat::opus, StreamFormat::mp3, StreamFormat::flac })
        {
            auto own = settings;
            own.format = format;
            streams[(size_t) format] = std::make_unique<EncodedStream> (own);
        }
    }

    /** The relay's link thread: see EncodedStream::feed. */
    void feed (const std::shared_ptr<const std::string>& packet, double sampleRate)
    {
        for (auto& stream : streams)
            stream->feed (packet, sampleRate);
    }

    EncodedStream& stream (StreamFormat format) { return *streams[(size_t) format]; }

    void stop()
    {
        for (auto& stream : streams)
            stream->stop();
    }

private:
    std::array<std::unique_ptr<EncodedStream>, 3> streams;
};

} // namespace reruduz::broadcast
