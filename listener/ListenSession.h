#pragma once

#include "Discovery.h"
#include "StreamStats.h"
#include "UdpSocket.h"
#include "WavRecorder.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace reruduz::listen
{

/** Seconds on a monotonic clock. */
inline double now() { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

/** One listener's run against one plug-in: registration and keep-alive, the
    datagrams that arrive and what is made of them (statistics, recording,
    region names). It has no terminal and no audio device: what happens is
    told through Events, for a front-end to show or play. */
class ListenSession
{
public:
    /** What happens in the session, on the thread that calls receiveOne. */
    struct Events
    {
        virtual ~Events() = default;

        /** The plug-in's first "NAME:" reply. */
        virtual void registered (const juce::String& computerName) { juce::ignoreUnused (computerName); }

        /** The plug-in answers from another address than it was reached at;
            its datagrams are taken from there from now on. */
        virtual void answersFrom (const juce::String& address) { juce::ignoreUnused (address); }

        virtual void regionName (const juce::String& region) { juce::ignoreUnused (region); }

        /** A stream begins; previousChannels is 0 for the first one. */
        virtual void streamStarted (int previousChannels, int channels) { juce::ignoreUnused (previousChannels, channels); }

        /** A packet taken into the stream, as it came (header and samples). */
        virtual void audioPacket (const uint8_t* packet, int numBytes) { juce::ignoreUnused (packet, numBytes); }

        /** numFrames frames of the stream were lost on the way; the frames that
            follow come next, through audioFrames(). */
        virtual void audioLost (juce::int64 numFrames, int channels, double rate)
        {
            juce::ignoreUnused (numFrames, channels, rate);
        }

        /** Frames taken into the stream, in order, at the rate known so far (0 if none yet). */
        virtual void audioFrames (const float* interleaved, int numFrames, int channels, double rate)
        {
            juce::ignoreUnused (interleaved, numFrames, channels, rate);
        }
    };

    /** localAddress: the address to talk from (empty: the system's choice). */
    ListenSession (const FoundService& plugin, bool discovered, const juce::String& listenerName, Events& events,
                   const juce::String& localAddress = {});

    /** Uses this rate instead of the estimate. */
    void setKnownRate (double rate) { stats.setKnownRate (rate); }

    /** Stops taking frames after this many (0: no limit). */
    void setFrameLimit (juce::int64 frames) { frameLimit = frames; }

    /** Records what arrives from now on (see WavRecorder). */
    bool startRecording (const juce::File& file, bool raw, juce::String& error);

    /** Says hello until the plug-in answers "NAME:", a few times over three
        seconds; false if it never does or stopRequested is set. */
    bool registerWithPlugin (const std::atomic<bool>& stopRequested);

    /** The name said in the next hello (the plug-in shows the latest one). */
    void setListenerName (const juce::String& name) { listenerName = name; }

    /** Keeps the registration alive: the plug-in forgets listeners silent for 5 s. */
    void hello() const;
    void bye() const;

    /** Handles one datagram, if one arrives within timeoutMs. */
    bool receiveOne (int timeoutMs);

    /** Writes the recording out; fallbackRate for a file whose streams never
        lasted long enough for an estimate. */
    bool finishRecording (double fallbackRate, juce::String& error);

    bool isFrameLimitReached() const noexcept { return frameLimitReached; }
    bool isRecording() const noexcept { return recording; }
    bool isRegistered() const noexcept { return computerName.isNotEmpty(); }
    const juce::String& getComputerName() const noexcept { return computerName; }
    const std::vector<WavRecorder::WrittenFile>& getWrittenFiles() const { return recorder.getFiles(); }

    const FoundService& getPlugin() const noexcept { return plugin; }
    const StreamStats& getStats() const noexcept { return stats; }
    const juce::StringArray& getRegions() const noexcept { return regions; }

    /** What the session saw, for a machine-readable summary. */
    juce::DynamicObject::Ptr summary() const;

private:
    void handleAudio (const uint8_t* packet);
    void followNewStream (int channels);
    void record (const float* samples, juce::int64 frames, int channels);

    const FoundService plugin;
    const bool discovered;
    juce::String listenerName;
    Events& events;

    UdpSocket socket;
    StreamStats stats;
    WavRecorder recorder;
    bool recording = false;
    juce::File recordingTarget;
    juce::String replyAddress; // where the plug-in's datagrams come from
    juce::String computerName;
    juce::StringArray regions;
    juce::int64 pings = 0;
    juce::int64 framesRecorded = 0;
    juce::int64 frameLimit = 0;
    int streamChannels = 0;
    bool frameLimitReached = false;

    JUCE_DECLARE_NON_COPYABLE (ListenSession)
};

} // namespace reruduz::listen
