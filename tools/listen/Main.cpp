// reruduz-listen: finds a Zuradero Dozo plug-in, registers, receives its
// audio stream, checks it, and records or plays it.

#include "AudioPlayer.h"
#include "Discovery.h"
#include "JitterBuffer.h"
#include "ListenOptions.h"
#include "Protocol.h"
#include "StreamStats.h"
#include "WavRecorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace reruduz;
using namespace reruduz::listen;

namespace
{
std::atomic<bool> stopRequested { false };

void onSignal (int) { stopRequested = true; }

double now() { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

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

/** Where the plug-in is, found by DNS-SD or given. */
bool findPlugin (const ListenOptions& options, const Output& out, FoundService& plugin, bool& discovered)
{
    juce::String error;
    discovered = options.host.isEmpty();

    if (! discovered)
    {
        plugin.name = options.host;
        plugin.address = lookUpIPv4 (options.host);
        plugin.port = options.port;
        if (plugin.address.isEmpty())
        {
            out.fail ("cannot find the address of \"" + options.host + "\"");
            return false;
        }
        return true;
    }

    std::vector<juce::String> names;
    if (! browseServices (options.discoveryTimeoutSeconds, options.service, names, error))
    {
        out.fail (error);
        return false;
    }

    for (const auto& name : names)
        out.say ("found service: " + name);

    juce::String chosen = options.service;
    if (chosen.isEmpty())
    {
        if (names.empty())
        {
            out.fail ("no \"" + juce::String (serviceType) + "\" service found within "
                      + juce::String (options.discoveryTimeoutSeconds) + " s; is the plug-in loaded and playing?");
            return false;
        }
        if (names.size() > 1)
        {
            out.fail ("several plug-ins found; choose one with --service NAME");
            return false;
        }
        chosen = names.front();
    }
    else if (std::find (names.begin(), names.end(), chosen) == names.end())
    {
        out.fail ("no service named \"" + chosen + "\" found within " + juce::String (options.discoveryTimeoutSeconds) + " s");
        return false;
    }

    if (! resolveService (chosen, options.discoveryTimeoutSeconds, plugin, error))
    {
        out.fail (error);
        return false;
    }

    out.say ("using \"" + plugin.name + "\" at " + plugin.address + ":" + juce::String (plugin.port)
             + " (" + plugin.hostTarget + ", found by DNS-SD)");
    return true;
}

class UdpSocket
{
public:
    UdpSocket()
    {
        fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        int big = 4 * 1024 * 1024;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof (big));
        sockaddr_in any {};
        any.sin_family = AF_INET;
        ::bind (fd, (sockaddr*) &any, sizeof (any));
    }
    ~UdpSocket() { ::close (fd); }

    void sendTo (const juce::String& address, int port, const juce::String& text) const
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons ((uint16_t) port);
        ::inet_pton (AF_INET, address.toRawUTF8(), &to.sin_addr);
        ::sendto (fd, text.toRawUTF8(), text.getNumBytesAsUTF8(), 0, (sockaddr*) &to, sizeof (to));
    }

    /** One datagram within timeoutMs: its length (-1 for none) and sender. */
    int receive (uint8_t* buffer, int size, int timeoutMs, juce::String& fromAddress, int& fromPort) const
    {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll (&wait, 1, timeoutMs) <= 0)
            return -1;

        sockaddr_in from {};
        socklen_t length = sizeof (from);
        const auto n = ::recvfrom (fd, buffer, (size_t) size, 0, (sockaddr*) &from, &length);
        char text[INET_ADDRSTRLEN] {};
        ::inet_ntop (AF_INET, &from.sin_addr, text, sizeof (text));
        fromAddress = text;
        fromPort = ntohs (from.sin_port);
        return (int) n;
    }

private:
    int fd = -1;
};

bool startsWith (const uint8_t* data, int size, const char* prefix)
{
    const auto n = (int) std::strlen (prefix);
    return size >= n && std::memcmp (data, prefix, (size_t) n) == 0;
}

juce::String textAfter (const uint8_t* data, int size, int prefixLength)
{
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (data) + prefixLength, size - prefixLength);
}

struct Session
{
    Session (const ListenOptions& o, const Output& output) : options (o), out (output) {}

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
} // namespace

int main (int argc, char** argv)
{
    ListenOptions options;
    juce::String error;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (! parseListenOptions (args, options, error))
    {
        std::fprintf (stderr, "reruduz-listen: %s\n\n%s", error.toRawUTF8(), getListenUsage().toRawUTF8());
        return 2;
    }
    if (options.showHelp)
    {
        std::printf ("%s", getListenUsage().toRawUTF8());
        return 0;
    }

    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    Output out { options.json };
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    if (options.play)
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

    Session session { options, out };
    if (! findPlugin (options, out, session.plugin, session.discovered))
        return 1;

    if (options.rate > 0)
        session.stats.setKnownRate (options.rate);

    if (options.out != juce::File())
    {
        if (! session.recorder.open (options.out, options.raw, error))
        {
            out.fail (error);
            return 1;
        }
        session.recording = true;
    }

    if (! session.registerWithPlugin())
    {
        out.fail ("the plug-in at " + session.plugin.address + ":" + juce::String (session.plugin.port)
                  + " does not answer (is it loaded, and its port reachable?)");
        return 1;
    }

    // Stay registered: the plug-in forgets listeners silent for 5 s.
    const bool liveStatus = isatty (fileno (stdout)) && ! options.json;
    const double started = now();
    double lastHello = now(), lastStatus = now();

    while (! stopRequested && ! session.frameLimitReached
           && (options.seconds <= 0 || now() - started < options.seconds))
    {
        session.receiveOne (50);

        if (now() - lastHello >= 1.0)
        {
            session.hello();
            lastHello = now();
        }

        if (liveStatus && now() - lastStatus >= 1.0)
        {
            std::printf ("\r%s\033[K", session.statusLine().toRawUTF8());
            std::fflush (stdout);
            lastStatus = now();
        }
    }

    session.socket.sendTo (session.plugin.address, session.plugin.port, byeText);
    if (session.player != nullptr)
        session.player->stop();
    if (liveStatus)
        std::printf ("\n");

    if (session.recording)
    {
        const double rate = session.stats.getRate() > 0 ? session.stats.getRate() : 48000.0;
        if (! session.recorder.finish (rate, error))
        {
            out.fail (error);
            return 1;
        }
        out.say ("wrote " + options.out.getFullPathName() + " (" + juce::String (session.recorder.getFramesWritten())
                 + " frames, " + juce::String (session.recorder.getSilenceFrames()) + " of them silence for lost packets"
                 + (options.raw ? ", raw float32)" : ", 32-bit float WAV at " + juce::String (rate, 0) + " Hz)"));
    }

    out.say (session.statusLine());

    if (options.json)
        std::printf ("%s\n", juce::JSON::toString (session.summary(), true).toRawUTF8());

    return 0;
}
