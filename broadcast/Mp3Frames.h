#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reruduz::broadcast
{

/** The length in bytes of the MPEG audio Layer III frame whose 4-byte header
    starts at `header`, or 0 when it is no valid header. */
size_t mp3FrameLength (const uint8_t* header);

/** Collects an MP3 byte stream, however it is handed over, and gives it back
    in whole frames. LAME hands over bytes that end mid-frame; a listener that
    joins a stream midway, or a new Icecast connection, must start on a frame
    boundary. Bytes that are no part of a frame are skipped to the next one. */
class Mp3FrameSplitter
{
public:
    void add (const uint8_t* data, size_t size);

    /** The whole frames collected so far (and forgets them); the bytes of an
        unfinished frame wait for the rest. */
    std::string takeWholeFrames();

    int64_t getSkippedBytes() const { return skipped; }

private:
    std::string pending;  // from a frame boundary on
    size_t whole = 0;     // how many bytes of `pending` are whole frames
    int64_t skipped = 0;
};

} // namespace reruduz::broadcast
