#include "RegionFile.h"

#include "Protocol.h"

#include <sys/stat.h>

namespace reruduz
{

juce::File getRegionFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (regionFileName);
}

RegionFileText readRegionFile (const juce::File& file)
{
    struct stat info {};

    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISDIR (info.st_mode))
        return { RegionFileText::Status::missing, {} };

    if (! S_ISREG (info.st_mode))
        return { RegionFileText::Status::read, {} };

    if ((juce::int64) info.st_size > maxRegionFileBytes)
        return { RegionFileText::Status::tooLarge, {} };

    // UTF-8, or UTF-16 with a byte-order mark; an unreadable file gives "".
    return { RegionFileText::Status::read, file.loadFileAsString().trim() };
}

} // namespace reruduz
