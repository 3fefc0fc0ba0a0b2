/*
 * Plays a JitterBuffer through an output device opened by a JUCE AudioDeviceManager. start() picks
 * and opens the device, registers this object as the device's callback and sets playing; after
 * that, each callback on the device thread only calls JitterBuffer::pull. The device's actual rate
 * is stored atomically when the device starts and reset to 0 when it stops, so
 * getDeviceSampleRate() and rateMatches() can be read from another thread. start() calls stop()
 * first, so calling it again reopens the device; the destructor also calls stop(), so the callback
 * is removed while the referenced JitterBuffer still exists.
 */
#include "AudioPlayer.h"

#include <cmath>

namespace reruduz::listen
{

AudioPlayer::AudioPlayer (JitterBuffer& bufferToPlay) : buffer (bufferToPlay) {}

AudioPlayer::~AudioPlayer()
{
    stop();
}

namespace
{
/** The type's default output device, as a saved setup that asks for it. */
std::unique_ptr<juce::XmlElement> setupForType (juce::AudioIODeviceType& type, double sampleRate)
{
    // Devices must be scanned before the names and the default index mean anything;
    // getDefaultDeviceIndex gives -1 when there is no default, and jmax turns that into the first
    // name.
    type.scanForDevices();
    const auto names = type.getDeviceNames (false);
    auto setup = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    setup->setAttribute ("deviceType", type.getTypeName());
    setup->setAttribute ("audioOutputDeviceName", names[juce::jmax (0, type.getDefaultDeviceIndex (false))]);
    setup->setAttribute ("audioDeviceRate", sampleRate);
    return setup;
}

juce::String typeNames (juce::AudioDeviceManager& manager)
{
    juce::StringArray names;
    for (auto* type : manager.getAvailableDeviceTypes())
        names.add (type->getTypeName());
    return names.joinIntoString (", ");
}
} // namespace

bool AudioPlayer::start (double streamSampleRate, const juce::String& deviceType, juce::String& error)
{
    stop();
    requestedSampleRate = streamSampleRate;

    // Empty device names select the default devices of the first device type
    // that has any.
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.sampleRate = streamSampleRate;

    std::unique_ptr<juce::XmlElement> typeSetup;
    // Type names match case-insensitively; if several types match, the setup of the last one is
    // kept.
    if (deviceType.isNotEmpty())
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            if (type->getTypeName().equalsIgnoreCase (deviceType))
                typeSetup = setupForType (*type, streamSampleRate);

        if (typeSetup == nullptr)
        {
            error = "no audio device of the type \"" + deviceType + "\" (this build knows: " + typeNames (deviceManager) + ")";
            return false;
        }
    }

    // A chosen type must not fall back to another one.
    auto reason = deviceManager.initialise (0, 2, typeSetup.get(), typeSetup == nullptr, {}, &setup);
    auto* device = deviceManager.getCurrentAudioDevice();

    // A device that opened but has no active output channels would play nothing, so it counts as a
    // failure too.
    if (reason.isEmpty() && device != nullptr && device->getActiveOutputChannels().isZero())
        reason = "the device \"" + device->getName() + "\" has no active output channels";

    if (reason.isNotEmpty() || device == nullptr)
    {
        // JUCE reports nothing at all when it finds no device, so name what was tried.
        if (reason.isEmpty())
        {
            juce::StringArray typesTried;

            for (auto* type : deviceManager.getAvailableDeviceTypes())
                typesTried.add (type->getTypeName());

            reason = typesTried.isEmpty() ? juce::String ("no audio device types are available")
                                          : "no output device found (tried " + typesTried.joinIntoString (", ") + ")";
        }

        error = "no audio output device could be opened: " + reason;
        // Closes whatever initialise may have opened, so a failed start leaves no device open.
        deviceManager.closeAudioDevice();
        return false;
    }

    // The callback is added only after every check has passed, and playing is set so that stop()
    // knows there is something to undo.
    deviceManager.addAudioCallback (this);
    playing = true;
    return true;
}

void AudioPlayer::stop()
{
    if (! playing)
        return;

    // The callback is removed before the device closes, so no callback can arrive for a closed
    // device.
    deviceManager.removeAudioCallback (this);
    deviceManager.closeAudioDevice();
    playing = false;
}

double AudioPlayer::getDeviceSampleRate() const
{
    return deviceSampleRate.load();
}

bool AudioPlayer::rateMatches() const
{
    const auto deviceRate = getDeviceSampleRate();
    // Allows half a hertz of rounding: 48000 requested and 47999.9 reported match, but 44100
    // against 48000 does not; a device rate of 0 (no device) never matches.
    return deviceRate > 0.0 && std::abs (deviceRate - requestedSampleRate) < 0.5;
}

void AudioPlayer::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                    float* const* outputChannelData,
                                                    int numOutputChannels,
                                                    int numSamples,
                                                    const juce::AudioIODeviceCallbackContext&)
{
    // Input data is ignored; the device is opened with no inputs.
    buffer.pull (outputChannelData, numOutputChannels, numSamples);
}

void AudioPlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    deviceSampleRate = device->getCurrentSampleRate();
}

void AudioPlayer::audioDeviceStopped()
{
    deviceSampleRate = 0.0;
}

} // namespace reruduz::listen
