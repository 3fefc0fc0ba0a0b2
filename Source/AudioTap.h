#pragma once

#include "AudioRingBuffer.h"

#include <vector>

namespace reruduz
{

/** Copies one host block into the ring, on the audio thread.

    The stream's channel count (the transport's, the host's input count) decides
    what is tapped: 1 takes channel 0 as it is, 2 interleaves channels 0 and 1
    frame by frame through the scratch buffer; other counts tap nothing. Blocks
    may carry more channels than the stream (one input, two outputs) and may be
    longer than prepared: the scratch is filled in chunks that fit it.

    Only whole frames reach the ring: when the block does not fit, its leading
    whole frames that fit are stored and the rest is dropped, so the reader
    never loses the frame alignment (a stored odd sample would swap left and
    right for every later stereo frame).

    Never allocates, locks or waits.
*/
inline void tapBlock (const float* const* channels, int numBlockChannels, int numFrames,
                      int streamChannels, std::vector<float>& scratch, AudioRingBuffer& ring) noexcept
{
    if (numFrames <= 0 || numBlockChannels < streamChannels)
        return;

    if (streamChannels == 1)
    {
        ring.write (channels[0], numFrames); // mono frames are single samples: the ring keeps what fits
        return;
    }

    if (streamChannels != 2)
        return;

    const int scratchFrames = (int) scratch.size() / 2;
    const float* left = channels[0];
    const float* right = channels[1];

    for (int done = 0; done < numFrames;)
    {
        const int framesThatFit = ring.getFreeSpace() / 2;
        const int chunk = juce::jmin (numFrames - done, scratchFrames, framesThatFit);

        if (chunk <= 0)
            return; // ring full (or no scratch): drop the rest of the block

        float* out = scratch.data();

        for (int i = 0; i < chunk; ++i)
        {
            out[2 * i] = left[done + i];
            out[2 * i + 1] = right[done + i];
        }

        ring.write (out, 2 * chunk);
        done += chunk;
    }
}

} // namespace reruduz
