#pragma once

#include "AudioPlayer.h"
#include "Discovery.h"
#include "JitterBuffer.h"
#include "ListenOptions.h"
#include "Protocol.h"
#include "StreamStats.h"
#include "UdpSocket.h"
#include "WavRecorder.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace reruduz::listen
{

/** Set by Ctrl-C (SIGINT) or SIGTERM. */
extern std::atomic<bool> stopRequested;

inline double now() { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

/** Messages for people go to stderr when stdout carries the JSON summary. */
struct Output
{
    bool json = false;
    void say (const juce::String& text) const
    {
        std::fprintf (json ? stderr : stdout, "%s\n", text.toRawUTF8());
        std::fflush (json ? stderr : stdout);
    }
    void fail (const juce::String& text) const { std::fprintf (stderr, "reruduz-listen: %s\n", text.toRawUTF8()); }
};

inline bool startsWith (const uint8_t* data, int size, const char* prefix)
{
    const auto n = (int) std::strlen (prefix);
    return size >= n && std::memcmp (data, prefix, (size_t) n) == 0;
}

inline juce::String textAfter (const uint8_t* data, int size, int prefixLength)
{
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (data) + prefixLength, size - prefixLength);
}

/** One run of the listener: registration, the datagrams that arrive, and
    what is made of them (statistics, recording, playback, region names). */
struct ListenSession
{
    ListenSession (const ListenOptions& o, const Output& output) : options (o), out (output) {}

    const ListenOptions& options;
    const Output& out;
    FoundService plugin;
    bool discovered = false;
    UdpSocket socket;
    StreamStats stats;
    WavRecorder recorder;
    bool recording = false;
    std::unique_ptr<JitterBuffer> jitter;
    std::unique_ptr<AudioPlayer> player;
    juce::String computerName;
    juce::StringArray regions;
    juce::int64 pings = 0;
    juce::int64 framesRecorded = 0;
    bool frameLimitReached = false;
    bool playbackWanted = options.play;

    void hello() const { socket.sendTo (plugin.address, plugin.port, "hello:" + options.name); }

    bool registerWithPlugin()
    {
        // Registered once the plug-in answers "NAME:"; ask a few times.
        for (int attempt = 0; attempt < 6 && ! stopRequested; ++attempt)
        {
            hello();
            const auto deadline = now() + 0.5;
            while (now() < deadline)
            {
                if (receiveOne (juce::jmax (1, (int) ((deadline - now()) * 1000))) && computerName.isNotEmpty())
                    return true;
            }
        }
        return computerName.isNotEmpty();
    }

    /** Handles one datagram, if one arrives in time. */
    bool receiveOne (int timeoutMs)
    {
        uint8_t buffer[65536];
        juce::String from;
        int fromPort = 0;
        const int size = socket.receive (buffer, (int) sizeof (buffer), timeoutMs, from, fromPort);
        if (size < 0)
            return false;

        if (from != plugin.address || fromPort != plugin.port)
        {
            stats.addForeign();
            return true;
        }

        // Audio first: a packet's header bytes could happen to spell a text.
        if (isValidAudioPacket (buffer, size))
        {
            handleAudio (buffer);
        }
        else if (size == 4 && startsWith (buffer, size, pingText))
        {
            ++pings;
        }
        else if (startsWith (buffer, size, nameReplyPrefix))
        {
            const auto name = textAfter (buffer, size, 5);
            if (computerName.isEmpty())
                out.say ("registered with \"" + name + "\" as \"" + options.name + "\"");
            computerName = name.isEmpty() ? juce::String ("(unnamed)") : name;
        }
        else if (startsWith (buffer, size, metaPrefix))
        {
            const auto region = textAfter (buffer, size, 4);
            regions.add (region);
            out.say ("region: " + (region.isEmpty() ? juce::String ("(none)") : region));
        }
        else
        {
            stats.addMalformed();
        }
        return true;
    }

    void handleAudio (const uint8_t* packet)
    {
        const auto header = readPacketHeader (packet);
        const auto result = stats.addAudioPacket (header, now());
        const auto* samples = reinterpret_cast<const float*> (packet + packetHeaderSize);
        const int channels = header.numChannels;

        switch (result.verdict)
        {
            case StreamStats::Verdict::afterGap:
                record (nullptr, (juce::int64) result.missingPackets * framesPerPacket, channels);
                record (samples, framesPerPacket, channels);
                break;
            case StreamStats::Verdict::next:
            case StreamStats::Verdict::newStream:
                record (samples, framesPerPacket, channels);
                break;
            case StreamStats::Verdict::duplicate:
            case StreamStats::Verdict::late:
            case StreamStats::Verdict::otherChannels:
                return;
        }

        play (samples, channels);
    }

    /** Appends frames (silence when samples is null), up to --frames. */
    void record (const float* samples, juce::int64 frames, int channels)
    {
        if (options.frames > 0)
        {
            frames = juce::jmin (frames, options.frames - framesRecorded);
            frameLimitReached = framesRecorded + frames >= options.frames;
        }
        if (frames <= 0)
            return;

        framesRecorded += frames;
        if (! recording)
            return;

        if (samples == nullptr)
            recorder.writeSilence (frames, channels);
        else
            recorder.writeFrames (samples, (int) frames, channels);
    }

    void play (const float* samples, int channels)
    {
        if (! playbackWanted)
            return;

        if (player == nullptr)
        {
            // The device runs at the stream's rate, known once enough has arrived.
            const double rate = stats.getRate();
            if (rate <= 0)
                return;

            jitter = std::make_unique<JitterBuffer> (channels, rate, options.latencyMs);
            player = std::make_unique<AudioPlayer> (*jitter);
            juce::String error;
            if (! player->start (rate, error))
            {
                out.fail (error + "; going on without playback");
                player.reset();
                jitter.reset();
                playbackWanted = false;
                return;
            }
            if (! player->rateMatches())
                out.fail ("the audio device does not run at " + juce::String (rate) + " Hz: playback will be off pitch");
        }

        jitter->push (samples, framesPerPacket);
    }

    juce::String statusLine() const
    {
        juce::String line;
        line << "packets " << stats.received << "  lost " << stats.lost << "  jitter "
             << juce::String (stats.getJitterMs(), 2) << " ms  rate " << juce::String (stats.getRate(), 0);
        if (jitter != nullptr)
            line << "  buffer " << juce::String (jitter->getFillMs(), 1) << " ms";
        if (! regions.isEmpty())
            line << "  region \"" << regions[regions.size() - 1] << "\"";
        return line;
    }

    juce::var summary() const
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("plugin", computerName);
        o->setProperty ("service", plugin.name);
        o->setProperty ("address", plugin.address);
        o->setProperty ("port", plugin.port);
        o->setProperty ("discovered", discovered);
        o->setProperty ("channels", stats.getChannels());
        o->setProperty ("packets", stats.received);
        o->setProperty ("lost", stats.lost);
        o->setProperty ("duplicates", stats.duplicates);
        o->setProperty ("late", stats.late);
        o->setProperty ("malformed", stats.malformed);
        o->setProperty ("foreign", stats.foreign);
        o->setProperty ("otherChannelPackets", stats.otherChannelPackets);
        o->setProperty ("firstPacketFlags", stats.firstPacketFlags);
        o->setProperty ("streams", stats.streamStarts);
        o->setProperty ("firstSequence", (juce::int64) stats.firstSequence);
        o->setProperty ("lastSequence", (juce::int64) stats.lastSequence);
        o->setProperty ("pings", pings);
        o->setProperty ("jitterMs", stats.getJitterMs());
        o->setProperty ("longestGapMs", stats.getLongestGapMs());
        o->setProperty ("estimatedRate", stats.getEstimatedRate());
        o->setProperty ("rate", stats.getRate());
        o->setProperty ("framesRecorded", framesRecorded);
        o->setProperty ("silenceFrames", recorder.getSilenceFrames());
        o->setProperty ("file", recording ? options.out.getFullPathName() : juce::String());
        juce::Array<juce::var> regionList;
        for (const auto& r : regions)
            regionList.add (r);
        o->setProperty ("regions", regionList);
        if (jitter != nullptr)
        {
            o->setProperty ("underruns", jitter->getUnderruns());
            o->setProperty ("overruns", jitter->getOverruns());
            o->setProperty ("droppedFrames", jitter->getDroppedFrames());
            o->setProperty ("repeatedFrames", jitter->getRepeatedFrames());
        }
        return juce::var (o);
    }
};
} // namespace reruduz::listen
