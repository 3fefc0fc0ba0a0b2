// The region file, whatever another program writes into it: its bytes are
// put in a real file and read as the plug-in reads it.

#include "FuzzInput.h"
#include "RegionFile.h"

#include <unistd.h>

using namespace reruduz;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                       .getChildFile ("reruduz-region-fuzz-" + juce::String (getpid()));
    file.replaceWithData (data, size);
    const auto region = readRegionFile (file);
    if (region.status == RegionFileText::Status::read && region.text != region.text.trim())
        __builtin_trap(); // the name is kept trimmed
    return 0;
}
