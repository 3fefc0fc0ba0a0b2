#pragma once

#include <juce_core/juce_core.h>

namespace reruduz
{

/** The region name that another program writes into ~/.reruduz_region. */
struct RegionFileText
{
    enum class Status
    {
        missing,  // no such file, or a directory: nothing to send
        tooLarge, // larger than any datagram could carry: not read
        read      // text holds the trimmed content (empty if unreadable)
    };

    Status status = Status::missing;
    juce::String text;
};

/** Larger files are never read: they could not be sent in one datagram, and
    reading them would stall the network thread. */
constexpr juce::int64 maxRegionFileBytes = 65536;

juce::File getRegionFile();

/** Reads and trims the region file, opening it once without blocking.
    Anything that is not a regular file (a FIFO, a device) counts as
    unreadable, and at most maxRegionFileBytes + 1 bytes are ever read. */
RegionFileText readRegionFile (const juce::File& file);

} // namespace reruduz
