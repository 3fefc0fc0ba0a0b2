#pragma once

#include "JitterBuffer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace reruduz::listen
{

/** Plays a JitterBuffer through the system's default audio output device.

    The device callback does nothing but JitterBuffer::pull(). There is no
    resampling: when the device does not run at the stream's rate, rateMatches()
    says so and the audio plays at the wrong pitch.
*/
class AudioPlayer : private juce::AudioIODeviceCallback
{
public:
    explicit AudioPlayer (JitterBuffer& bufferToPlay);
    ~AudioPlayer() override;

    /** Opens the default output device with no inputs and two outputs, asking
        for the stream's sample rate, and starts playing. deviceType names the
        kind of device ("ALSA", "JACK"); empty: the first kind that has a
        device. Returns false, with a message in error, when no device can be
        opened. */
    bool start (double streamSampleRate, const juce::String& deviceType, juce::String& error);

    /** Stops playing and closes the device. Safe to call when not playing. */
    void stop();

    /** The rate the open device runs at; 0 while no device is open. */
    double getDeviceSampleRate() const;

    /** True when the open device runs at the stream's sample rate. */
    bool rateMatches() const;

private:
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    JitterBuffer& buffer;
    juce::AudioDeviceManager deviceManager;
    double requestedSampleRate = 0.0;
    std::atomic<double> deviceSampleRate { 0.0 };
    bool playing = false;

    JUCE_DECLARE_NON_COPYABLE (AudioPlayer)
};

} // namespace reruduz::listen
