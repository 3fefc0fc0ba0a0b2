#include "Mp3Frames.h"

namespace reruduz::broadcast
{

size_t mp3FrameLength (const uint8_t* h)
{
    // kbit/s by index, for MPEG-1 and for MPEG-2 and 2.5, Layer III.
    static const int mpeg1Rates[16] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    static const int mpeg2Rates[16] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 };
    static const int sampleRates[3] = { 44100, 48000, 32000 };

    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (h[1] >> 1) & 3;   // 1: Layer III
    const int rateIndex = h[2] >> 4, sampleRateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer != 1 || sampleRateIndex == 3)
        return 0;
    const bool mpeg1 = version == 3;
    const int kbps = (mpeg1 ? mpeg1Rates : mpeg2Rates)[rateIndex];
    if (kbps == 0)
        return 0; // free format and the reserved index: not made by this encoder
    const int sampleRate = sampleRates[sampleRateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    return (size_t) ((mpeg1 ? 144 : 72) * kbps * 1000 / sampleRate + padding);
}

void Mp3FrameSplitter::add (const uint8_t* data, size_t size)
{
    pending.append (reinterpret_cast<const char*> (data), size);
    const auto* bytes = reinterpret_cast<const uint8_t*> (pending.data());
    while (pending.size() - whole >= 4)
    {
        const auto length = mp3FrameLength (bytes + whole);
        if (length == 0)
        {
            // Not a frame: drop the byte and look again from the next one.
            pending.erase (whole, 1);
            bytes = reinterpret_cast<const uint8_t*> (pending.data());
            ++skipped;
            continue;
        }
        if (pending.size() - whole < length)
            break;
        whole += length;
    }
}

std::string Mp3FrameSplitter::takeWholeFrames()
{
    auto frames = pending.substr (0, whole);
    pending.erase (0, whole);
    whole = 0;
    return frames;
}

} // namespace reruduz::broadcast
