#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace reruduz::broadcast
{

/** Cuts a byte stream of Ogg pages, however it is handed over, into whole
    pages. A listener that joins a stream midway needs the stream's header
    pages and then whole pages from a page boundary; the encoders' libraries
    hand over bytes in their own pieces. */
class OggPageSplitter
{
public:
    struct Page
    {
        std::string bytes;
        int64_t granulePosition = 0;
        bool beginsStream = false;
    };

    explicit OggPageSplitter (std::function<void (Page&&)> onPage) : pageReady (std::move (onPage)) {}

    /** Takes the next bytes; calls back once for every page they complete.
        Bytes that are not Ogg are skipped up to the next capture pattern. */
    void add (const uint8_t* data, size_t size);

    /** Bytes skipped because they were no part of a page. */
    int64_t getSkippedBytes() const { return skipped; }

private:
    std::function<void (Page&&)> pageReady;
    std::string pending;
    int64_t skipped = 0;
};

/** The granule position of a whole page (bytes 6 to 13, little-endian). */
int64_t granuleOf (const std::string& page);

} // namespace reruduz::broadcast
