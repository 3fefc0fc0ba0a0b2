/*
 * Runs one listening session against the plug-in and provides the helpers it uses to show text.
 * registerWithPlugin() sends hello datagrams and keeps calling receiveOne() until a "NAME:" reply
 * fills computerName. Each call to receiveOne() handles one datagram: it accepts only those from
 * the plug-in's reply address and port and sorts them into audio, pings, name replies and region
 * texts. For audio, the StreamStats verdict decides what handleAudio() records, whether
 * followNewStream() splits the recording or restarts playback, and what play() pushes into the
 * JitterBuffer behind the AudioPlayer. statusLine() and summary() only read the counters this
 * leaves.
 */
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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace reruduz::listen
{

/** Set by Ctrl-C (SIGINT) or SIGTERM. */
extern std::atomic<bool> stopRequested;

// Seconds from JUCE's high-resolution millisecond counter; used for registration deadlines and as
// packet arrival times for StreamStats.
inline double now() { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

/** Messages for people go to stderr when stdout carries the JSON summary. */
struct Output
{
    bool json = false;
    void say (const juce::String& text) const
    {
        // Flushing makes each message appear at once, even when the stream is a pipe.
        std::fprintf (json ? stderr : stdout, "%s\n", text.toRawUTF8());
        std::fflush (json ? stderr : stdout);
    }
    void fail (const juce::String& text) const { std::fprintf (stderr, "reruduz-listen: %s\n", text.toRawUTF8()); }
};

inline bool startsWith (const uint8_t* data, int size, const char* prefix)
{
    const auto n = (int) std::strlen (prefix);
    // The length check comes first, so memcmp never reads past the datagram; prefix must be
    // NUL-terminated.
    return size >= n && std::memcmp (data, prefix, (size_t) n) == 0;
}

inline juce::String textAfter (const uint8_t* data, int size, int prefixLength)
{
    // Decodes the bytes after the first prefixLength as UTF-8; size must be at least prefixLength.
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (data) + prefixLength, size - prefixLength);
}

/** Text from the network (names, region names) as it may be shown on a
    terminal: control characters are written out, so that an escape sequence
    in a name cannot act on the terminal; the backslash is doubled so that
    what is shown reads back unambiguously. */
inline juce::String printable (const juce::String& text)
{
    juce::String shown;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Example: ESC (0x1b) becomes "\x1b", a C1 control such as 0x85 becomes "\x85", and one
        // backslash becomes two. Printable characters, including non-ASCII ones from 0xa0 up, pass
        // unchanged.
        if (c == '\\')      shown << "\\\\";
        else if (c == '\n') shown << "\\n";
        else if (c == '\r') shown << "\\r";
        else if (c == '\t') shown << "\\t";
        else if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            shown << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else
            shown << c;
    }
    return shown;
}

/** The value as JSON. JUCE writes BEL as "\a", which JSON does not have. */
inline juce::String toJson (const juce::var& value)
{
    const auto text = juce::JSON::toString (value, true);
    juce::String json;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Characters other than a backslash, and a backslash at the very end, are copied as they
        // are.
        if (c != '\\' || p.isEmpty())
        {
            json << c;
            continue;
        }
        // The escape's second character is consumed together with the backslash. So an escaped
        // backslash followed by the letter a is copied as a pair and never mistaken for BEL.
        const auto escaped = p.getAndAdvance();
        if (escaped == 'a')
            json << "\\u0007";
        else
            json << c << escaped;
    }
    return json;
}

/** One run of the listener: registration, the datagrams that arrive, and
    what is made of them (statistics, recording, playback, region names). */
struct ListenSession
{
    ListenSession (const ListenOptions& o, const Output& output) : options (o), out (output) {}

    // Held by reference: the options and the output must outlive the session.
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
    juce::String replyAddress;   // where the plug-in's datagrams come from
    juce::String computerName;
    juce::StringArray regions;
    juce::int64 pings = 0;
    juce::int64 framesRecorded = 0;
    int streamChannels = 0;
    bool frameLimitReached = false;
    // The options member is declared earlier, so it is already bound here. This flag is cleared
    // when the device cannot be opened, so that playback is not tried again.
    bool playbackWanted = options.play;
    // The rate the current player was opened at; 0 while there is no player.
    double playerRate = 0;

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
                // The wait is the remaining time in milliseconds, but at least 1, so receive is
                // never given a zero timeout near the deadline. Audio and other datagrams that
                // arrive meanwhile are handled as usual.
                if (receiveOne (juce::jmax (1, (int) ((deadline - now()) * 1000))) && computerName.isNotEmpty())
                    return true;
            }
        }
        return computerName.isNotEmpty();
    }

    /** Handles one datagram, if one arrives in time. */
    bool receiveOne (int timeoutMs)
    {
        // 64 KiB holds any UDP payload.
        uint8_t buffer[65536];
        juce::String from;
        int fromPort = 0;
        const int size = socket.receive (buffer, (int) sizeof (buffer), timeoutMs, from, fromPort);
        // Returns false only when nothing arrived in time; any received datagram, even a rejected
        // one, returns true.
        if (size < 0)
            return false;

        // The plug-in answers from whichever of its addresses routing picks,
        // not always the one it was reached at: its first "NAME:" reply says which.
        if (replyAddress.isEmpty() && fromPort == plugin.port && startsWith (buffer, size, nameReplyPrefix))
        {
            replyAddress = from;
            if (from != plugin.address)
                out.say ("the plug-in answers from " + from);
        }

        // Before the first "NAME:" reply, only the address the plug-in was reached at counts;
        // after it, only the reply address does.
        const auto& source = replyAddress.isNotEmpty() ? replyAddress : plugin.address;
        if (from != source || fromPort != plugin.port)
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
                out.say ("registered with \"" + printable (name) + "\" as \"" + printable (options.name) + "\"");
            // An empty name is stored as "(unnamed)", so computerName becomes non-empty and
            // registration still completes. The announcement is printed only for the first reply.
            computerName = name.isEmpty() ? juce::String ("(unnamed)") : name;
        }
        else if (startsWith (buffer, size, metaPrefix))
        {
            const auto region = textAfter (buffer, size, 4);
            regions.add (region);
            out.say ("region: " + (region.isEmpty() ? juce::String ("(none)") : printable (region)));
        }
        else
        {
            // Counts datagrams from the plug-in that are neither audio nor one of the known texts.
            stats.addMalformed();
        }
        return true;
    }

    void handleAudio (const uint8_t* packet)
    {
        const auto header = readPacketHeader (packet);
        // The verdict decides what happens to this packet; its arrival time also feeds the jitter
        // and rate figures.
        const auto result = stats.addAudioPacket (header, now());
        const auto* samples = reinterpret_cast<const float*> (packet + packetHeaderSize);
        const int channels = header.numChannels;

        switch (result.verdict)
        {
            case StreamStats::Verdict::afterGap:
                // The missing packets come first as silence, missingPackets times framesPerPacket
                // frames, so that the recording keeps the stream's timing.
                record (nullptr, (juce::int64) result.missingPackets * framesPerPacket, channels);
                record (samples, framesPerPacket, channels);
                break;
            case StreamStats::Verdict::newStream:
                // Runs before record(), so the recorder has begun the new stream before this
                // packet's frames go in.
                followNewStream (channels);
                record (samples, framesPerPacket, channels);
                break;
            case StreamStats::Verdict::next:
                record (samples, framesPerPacket, channels);
                break;
            case StreamStats::Verdict::duplicate:
            case StreamStats::Verdict::late:
            case StreamStats::Verdict::otherChannels:
                // These packets are neither recorded nor played.
                return;
        }

        // Set again after every accepted packet, because the estimated rate settles as more
        // packets arrive.
        if (recording)
            recorder.setStreamRate (stats.getRate());

        play (samples, channels);
    }

    /** The plug-in was prepared again: a new stream, perhaps with another
        channel count or rate. A WAV holds one layout at one rate, so the
        recorder keeps the streams apart; playback starts over for a new layout. */
    void followNewStream (int channels)
    {
        const int previousChannels = streamChannels;
        streamChannels = channels;

        if (recording)
            recorder.startStream (channels);

        // The first stream needs no message and has no playback to stop.
        if (previousChannels == 0)
            return;

        // With the same channel count, playback goes on; a change of rate is handled by play().
        if (channels == previousChannels)
        {
            out.say ("a new stream began (the plug-in was prepared again)");
            return;
        }

        juce::String message;
        message << "the stream changed from " << previousChannels << " to " << channels
                << (channels == 1 ? " channel" : " channels") << " (the plug-in was prepared again)";
        if (recording)
            message << "; the recording goes on in a new file";
        if (player != nullptr)
            message << "; playback starts over";
        out.say (message);
        // The next play() builds a new JitterBuffer and a new player for the new channel count.
        stopPlayback();
    }

    /** Appends frames (silence when samples is null), up to --frames. */
    void record (const float* samples, juce::int64 frames, int channels)
    {
        // Only so much of a long gap is filled; count what is filled.
        if (samples == nullptr)
            frames = juce::jmin (frames, WavRecorder::maxGapFillFrames);

        if (options.frames > 0)
        {
            // Example: with --frames 1000 and 900 frames already recorded, a 256-frame packet is
            // cut to 100 and frameLimitReached is set.
            frames = juce::jmin (frames, options.frames - framesRecorded);
            frameLimitReached = framesRecorded + frames >= options.frames;
        }
        if (frames <= 0)
            return;

        // Counted even without --out, so --frames also ends runs that only play or measure.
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

        // A new stream at another rate needs the device opened again.
        const double rate = stats.getRate();
        // Rates more than 1% apart count as another rate: 44100 against 48000 reopens the device,
        // while 48010 against 48000 does not.
        if (player != nullptr && rate > 0 && std::abs (rate / playerRate - 1.0) > 0.01)
            stopPlayback();

        if (player == nullptr)
        {
            // The device runs at the stream's rate, known once enough has arrived.
            if (rate <= 0)
                return;

            // options.latencyMs is passed as given; per ListenOptions, 0 means the automatic
            // target.
            jitter = std::make_unique<JitterBuffer> (channels, rate, options.latencyMs);
            player = std::make_unique<AudioPlayer> (*jitter);
            juce::String error;
            if (! player->start (rate, error))
            {
                out.fail (error + "; going on without playback");
                player.reset();
                jitter.reset();
                // Cleared so that a failing device is not tried again on every packet.
                playbackWanted = false;
                return;
            }
            if (! player->rateMatches())
                out.fail ("the audio device does not run at " + juce::String (rate) + " Hz: playback will be off pitch");
            playerRate = rate;
        }

        jitter->push (samples, framesPerPacket);
    }

    void stopPlayback()
    {
        if (player != nullptr)
            player->stop();
        // The player is destroyed before the jitter buffer it holds a reference to.
        player.reset();
        jitter.reset();
        playerRate = 0;
    }

    juce::String statusLine() const
    {
        juce::String line;
        line << "packets " << stats.received << "  lost " << stats.lost << "  jitter "
             << juce::String (stats.getJitterMs(), 2) << " ms  rate " << juce::String (stats.getRate(), 0);
        // The buffer fill is shown only while playback is running.
        if (jitter != nullptr)
            line << "  buffer " << juce::String (jitter->getFillMs(), 1) << " ms";
        if (! regions.isEmpty())
            line << "  region \"" << printable (regions[regions.size() - 1]) << "\"";
        return line;
    }

    juce::var summary() const
    {
        // The var takes ownership of the reference-counted DynamicObject, as it does for each
        // per-file object below.
        auto* o = new juce::DynamicObject();
        o->setProperty ("plugin", computerName);
        o->setProperty ("service", plugin.name);
        o->setProperty ("address", plugin.address);
        o->setProperty ("replyAddress", replyAddress);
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
        // Cast so that the var stores the sequence numbers as 64-bit integers.
        o->setProperty ("firstSequence", (juce::int64) stats.firstSequence);
        o->setProperty ("lastSequence", (juce::int64) stats.lastSequence);
        o->setProperty ("pings", pings);
        o->setProperty ("jitterMs", stats.getJitterMs());
        o->setProperty ("longestGapMs", stats.getLongestGapMs());
        o->setProperty ("estimatedRate", stats.getEstimatedRate());
        o->setProperty ("rate", stats.getRate());
        o->setProperty ("framesRecorded", framesRecorded);
        o->setProperty ("silenceFrames", recorder.getSilenceFrames());
        // Empty when not recording.
        o->setProperty ("file", recording ? options.out.getFullPathName() : juce::String());
        juce::Array<juce::var> fileList;
        for (const auto& written : recorder.getFiles())
        {
            auto* f = new juce::DynamicObject();
            f->setProperty ("file", written.file.getFullPathName());
            f->setProperty ("channels", written.channels);
            f->setProperty ("rate", written.sampleRate);
            f->setProperty ("rateMeasured", written.rateMeasured);
            f->setProperty ("rf64", written.rf64);
            f->setProperty ("frames", written.frames);
            f->setProperty ("silenceFrames", written.silenceFrames);
            fileList.add (juce::var (f));
        }
        o->setProperty ("files", fileList);
        juce::Array<juce::var> regionList;
        for (const auto& r : regions)
            regionList.add (r);
        o->setProperty ("regions", regionList);
        // Playback counters are included only if a player still exists at the end.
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
