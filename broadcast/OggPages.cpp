/*
 * Finds Ogg pages in bytes that arrive in any pieces and hands each whole one, with its granule
 * position and beginning-of-stream flag, to the callback given at construction.
 */
#include "OggPages.h"

#include <algorithm>
#include <cstring>

namespace reruduz::broadcast
{

namespace
{
constexpr size_t fixedHeaderSize = 27; // up to and including the segment count
constexpr char capturePattern[] = "OggS";
} // namespace

int64_t granuleOf (const std::string& page)
{
    uint64_t granule = 0;
    // Byte 13 is read first, so byte 6 ends up lowest: little-endian.
    for (int i = 7; i >= 0; --i)
        granule = (granule << 8) | (uint8_t) page[6 + (size_t) i];
    return (int64_t) granule;
}

void OggPageSplitter::add (const uint8_t* data, size_t size)
{
    pending.append (reinterpret_cast<const char*> (data), size);

    for (;;)
    {
        const auto start = pending.find (capturePattern, 0, 4);
        if (start == std::string::npos)
        {
            // Keep what could be the start of a capture pattern.
            const auto keep = std::min<size_t> (pending.size(), 3);
            // Up to three bytes are kept in case "OggS" is split across two calls.
            skipped += (int64_t) (pending.size() - keep);
            pending.erase (0, pending.size() - keep);
            return;
        }
        if (start > 0)
        {
            skipped += (int64_t) start;
            pending.erase (0, start);
        }

        if (pending.size() < fixedHeaderSize)
            return;

        const auto segments = (size_t) (uint8_t) pending[26];
        if (pending.size() < fixedHeaderSize + segments)
            return;

        size_t bodySize = 0;
        for (size_t i = 0; i < segments; ++i)
            bodySize += (uint8_t) pending[fixedHeaderSize + i];

        // Two segments of 255 and 10 bytes give 27 + 2 + 265 = 294 bytes.
        const auto pageSize = fixedHeaderSize + segments + bodySize;
        if (pending.size() < pageSize)
            return;

        Page page;
        page.bytes = pending.substr (0, pageSize);
        page.granulePosition = granuleOf (page.bytes);
        // Bit 0x02 of the header type at byte 5 marks the first page of a stream.
        page.beginsStream = ((uint8_t) pending[5] & 0x02) != 0;
        pending.erase (0, pageSize);
        pageReady (std::move (page));
    }
}

} // namespace reruduz::broadcast
