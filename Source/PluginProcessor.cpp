/*
 * Passes audio through unchanged while copying each block into a ring buffer that a background
 * transport streams out over UDP. prepareToPlay ends any earlier stream, builds a new ring and
 * transport, starts the transport and only then swaps both in under transportLock. stopStreaming
 * moves both out under the lock and stops them outside it. processBlock reads the pointers without
 * the lock and taps only while the transport reports a listener. isConnected and getClientInfo
 * take the lock, so the editor sees either a whole pair or none.
 */
#include "PluginProcessor.h"

#include "AudioTap.h"
#include "PluginEditor.h"
#include "StreamShutdown.h"

ReruduzProcessor::ReruduzProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

ReruduzProcessor::~ReruduzProcessor() { stopStreaming(); }

const juce::String ReruduzProcessor::getName() const { return "Zuradero Dozo"; }

void ReruduzProcessor::stopStreaming()
{
    // Both end up null once stopStreaming has moved them out, so a second call, such as the
    // destructor after releaseResources, finds nothing to stop.
    std::unique_ptr<reruduz::UsbTransport> oldTransport;
    std::unique_ptr<reruduz::AudioRingBuffer> oldRing;
    {
        const std::lock_guard<std::mutex> lock (transportLock);
        oldTransport = std::move (transport);
        oldRing = std::move (ringBuffer);
    }
    // Outside the lock: the editor's reads never wait for the transport's stop.
    // Returns within the transport's stop bound, whatever its thread is doing.
    reruduz::stopAndRelease (oldTransport, oldRing);
}

void ReruduzProcessor::prepareToPlay (double, int samplesPerBlock)
{
    // Ends any earlier stream first, so its transport releases the listen port and its ring is
    // freed before the new pair is built.
    stopStreaming();

    const int numInputs = getTotalNumInputChannels();

    // Without input there is nothing to stream: stay as if unprepared.
    if (numInputs <= 0)
        return;

    // For example, 300 inputs become 255, the most the one-byte header field holds; processBlock
    // later uses the transport's count.
    const int numChannels = reruduz::clampChannelCount (numInputs);

    auto newRing = std::make_unique<reruduz::AudioRingBuffer>();
    // Sized here rather than on the audio thread: stereo with 32-sample blocks gives 2 × max(32,
    // 64) = 128 floats.
    interleaveBuffer.resize ((size_t) (numChannels * juce::jmax (samplesPerBlock, minimumScratchFrames)), 0.0f);
    // The transport keeps a reference to *newRing, so the ring must outlive it; stopAndRelease
    // frees the transport first.
    auto newTransport = std::make_unique<reruduz::UsbTransport> (*newRing, numChannels);
    // Started before taking the lock, so the editor's reads never wait on binding or advertising.
    newTransport->startStreaming();

    const std::lock_guard<std::mutex> lock (transportLock);
    ringBuffer = std::move (newRing);
    transport = std::move (newTransport);
}

void ReruduzProcessor::releaseResources() { stopStreaming(); }

void ReruduzProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Without a ring, a transport or a listener, this returns before touching the buffer.
    if (ringBuffer == nullptr || transport == nullptr || ! transport->isConnected())
        return;

    // Set only when tapping: switching the FPU mode costs more than the whole
    // idle path, and the audio passes through untouched either way.
    juce::ScopedNoDenormals noDenormals;

    // Passes both the host's channel count and the transport's, which can differ when the host has
    // more than 255 channels.
    reruduz::tapBlock (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples(),
                       transport->getNumChannels(), interleaveBuffer, *ringBuffer);
}

double ReruduzProcessor::getTailLengthSeconds() const { return 0.0; }
bool ReruduzProcessor::acceptsMidi() const { return false; }
bool ReruduzProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* ReruduzProcessor::createEditor() { return new ReruduzEditor (*this); }
bool ReruduzProcessor::hasEditor() const { return true; }

int ReruduzProcessor::getNumPrograms() { return 1; }
int ReruduzProcessor::getCurrentProgram() { return 0; }
void ReruduzProcessor::setCurrentProgram (int) {}
const juce::String ReruduzProcessor::getProgramName (int) { return {}; }
void ReruduzProcessor::changeProgramName (int, const juce::String&) {}

void ReruduzProcessor::getStateInformation (juce::MemoryBlock&) {}
void ReruduzProcessor::setStateInformation (const void*, int) {}

bool ReruduzProcessor::isConnected() const
{
    const std::lock_guard<std::mutex> lock (transportLock);
    // Read under the lock, so a prepare swapping the transport never leaves the editor holding a
    // freed pointer.
    return transport != nullptr && transport->isConnected();
}

juce::String ReruduzProcessor::getClientInfo() const
{
    const std::lock_guard<std::mutex> lock (transportLock);
    return transport != nullptr ? transport->getClientInfo() : juce::String ("Not initialized");
}

// JUCE calls this to create each plug-in instance; the host owns the returned processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ReruduzProcessor();
}
