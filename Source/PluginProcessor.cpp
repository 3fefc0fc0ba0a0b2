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

ReruduzProcessor::~ReruduzProcessor()
{
    reruduz::stopAndRelease (transport, ringBuffer);
}

const juce::String ReruduzProcessor::getName() const { return "Zuradero Dozo"; }

void ReruduzProcessor::prepareToPlay (double, int samplesPerBlock)
{
    reruduz::stopAndRelease (transport, ringBuffer);

    const int numInputs = getTotalNumInputChannels();

    // Without input there is nothing to stream: stay as if unprepared.
    if (numInputs <= 0)
        return;

    const int numChannels = reruduz::clampChannelCount (numInputs);

    ringBuffer = std::make_unique<reruduz::AudioRingBuffer>();
    interleaveBuffer.resize ((size_t) (numChannels * juce::jmax (samplesPerBlock, minimumScratchFrames)), 0.0f);
    transport = std::make_unique<reruduz::UsbTransport> (*ringBuffer, numChannels);
    transport->startStreaming();
}

void ReruduzProcessor::releaseResources()
{
    // Returns within the transport's stop bound, whatever its thread is doing.
    reruduz::stopAndRelease (transport, ringBuffer);
}

void ReruduzProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (ringBuffer == nullptr || transport == nullptr || ! transport->isConnected())
        return;

    // Set only when tapping: switching the FPU mode costs more than the whole
    // idle path, and the audio passes through untouched either way.
    juce::ScopedNoDenormals noDenormals;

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
    return transport != nullptr && transport->isConnected();
}

juce::String ReruduzProcessor::getClientInfo() const
{
    return transport != nullptr ? transport->getClientInfo() : juce::String ("Not initialized");
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ReruduzProcessor();
}
