#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <vector>

namespace reruduz
{

/** Lock-free single-producer, single-consumer queue of float samples between
    the audio thread (writer) and the transport thread (reader).

    It carries interleaved frames but knows nothing of channels: whoever writes
    decides the framing. 8192 slots, of which at most 8191 hold samples (the
    fifo keeps one slot empty to tell full from empty).
*/
class AudioRingBuffer
{
public:
    static constexpr int capacity = 8192;

    AudioRingBuffer() : fifo (capacity), buffer ((size_t) capacity, 0.0f) {}

    /** Appends the first min(numSamples, free space) samples; the newest samples
        of a call that does not fit are dropped. Never blocks or allocates. */
    void write (const float* samples, int numSamples)
    {
        int start1, size1, start2, size2;
        fifo.prepareToWrite (numSamples, start1, size1, start2, size2);

        if (size1 > 0)
            std::copy (samples, samples + size1, buffer.data() + start1);

        if (size2 > 0)
            std::copy (samples + size1, samples + size1 + size2, buffer.data() + start2);

        fifo.finishedWrite (size1 + size2);
    }

    int getNumReady() const { return fifo.getNumReady(); }

    /** Free slots the writer may fill now. */
    int getFreeSpace() const { return fifo.getFreeSpace(); }

    /** Moves the oldest min(numSamples, ready) samples to the start of destination. */
    void read (float* destination, int numSamples)
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (numSamples, start1, size1, start2, size2);

        if (size1 > 0)
            std::copy (buffer.data() + start1, buffer.data() + start1 + size1, destination);

        if (size2 > 0)
            std::copy (buffer.data() + start2, buffer.data() + start2 + size2, destination + size1);

        fifo.finishedRead (size1 + size2);
    }

    /** The raw storage, for tests that check its initial state. */
    const std::vector<float>& storage() const { return buffer; }

private:
    juce::AbstractFifo fifo;
    std::vector<float> buffer;

    JUCE_DECLARE_NON_COPYABLE (AudioRingBuffer)
};

} // namespace reruduz
