#pragma once

#include "AudioRingBuffer.h"
#include "UsbTransport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <mutex>
#include <vector>

/** The plug-in's processor: passes audio through unchanged and, while a
    listener is registered, taps every block into the ring that the transport
    streams from. Builds a new ring and transport at every preparation. */
class ReruduzProcessor : public juce::AudioProcessor
{
public:
    ReruduzProcessor();
    ~ReruduzProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** For the editor (message thread); safe while the host prepares or
        releases on another thread. */
    bool isConnected() const;

    /** "Not initialized" without a transport, else the transport's client
        text. Message thread, like isConnected(). */
    juce::String getClientInfo() const;

    /** The smallest interleave scratch, in frames, whatever the host prepares with. */
    static constexpr int minimumScratchFrames = 64;

private:
    /** Stops and frees the ring and the transport, if any. */
    void stopStreaming();

    // Guards the two pointers against the editor's reads while the host
    // prepares or releases on another thread. processBlock never takes it:
    // hosts never process while preparing or releasing.
    mutable std::mutex transportLock;
    std::unique_ptr<reruduz::AudioRingBuffer> ringBuffer;
    std::unique_ptr<reruduz::UsbTransport> transport;
    std::vector<float> interleaveBuffer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReruduzProcessor)
};
