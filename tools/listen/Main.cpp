// reruduz-listen: finds a Zuradero Dozo plug-in, registers, receives its
// audio stream, checks it, and records or plays it.

#include "AudioPlayer.h"
#include "JitterBuffer.h"
#include "ListenOptions.h"
#include "ListenSession.h"
#include "TextForPeople.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace reruduz;
using namespace reruduz::listen;

namespace
{
// Set only by onSignal and read by the main loop and by registerWithPlugin, so it is atomic. A
// signal handler may do no more than set it.
std::atomic<bool> stopRequested { false };

/** Why the jitter buffer's target is what it is, for the status line. */
juce::String latencyReason (const JitterBuffer& jitter)
{
    // The figure is rounded to whole milliseconds, so 37.6 shows as "38".
    const auto ms = juce::String (juce::roundToInt (jitter.getReasonMs()));
    switch (jitter.getReason())
    {
        case LatencyTuner::Reason::afterGap: return " (raised after a " + ms + " ms gap)";
        case LatencyTuner::Reason::forHeadroom: return " (raised for a " + ms + " ms dip)";
        case LatencyTuner::Reason::lowered: return " (lowered: the last 30 s needed " + ms + " ms)";
        case LatencyTuner::Reason::start: break;
    }
    // At start no change has been made yet, so only the mode is shown.
    return jitter.isAutomatic() ? " (auto)" : " (fixed)";
}

/** Messages for people go to stderr when stdout carries the JSON summary. */
struct Output
{
    // When set, stdout is kept for the single JSON line printed at the end, and say writes to
    // stderr instead.
    bool json = false;
    bool liveStatus = false; // a status line is being redrawn on stdout
    void say (const juce::String& text) const
    {
        // A message takes the status line's place; the next redraw puts it back below.
        if (liveStatus)
            std::fputs ("\r\033[K", stdout);
        std::fprintf (json ? stderr : stdout, "%s\n", text.toRawUTF8());
        std::fflush (json ? stderr : stdout);
    }
    // fail always goes to stderr with the tool's prefix, whatever json is, and does not clear the
    // status line first.
    void fail (const juce::String& text) const { std::fprintf (stderr, "reruduz-listen: %s\n", text.toRawUTF8()); }
};

/** The command's side of a session: what is said on the terminal, and
    playback through the audio device. */
class Terminal : public ListenSession::Events
{
public:
    // Terminal holds references to options and output, so both must outlive it. main declares them
    // before it for that reason.
    Terminal (const ListenOptions& o, const Output& output) : options (o), out (output) {}

    // Recording only changes the wording of stream-change messages.
    void setRecording (bool isRecording) { recording = isRecording; }

    void registered (const juce::String& computerName) override
    {
        out.say ("registered with \"" + printable (computerName) + "\" as \"" + printable (options.name) + "\"");
    }

    void answersFrom (const juce::String& address) override { out.say ("the plug-in answers from " + address); }

    void regionName (const juce::String& region) override
    {
        out.say ("region: " + (region.isEmpty() ? juce::String ("(none)") : printable (region)));
    }

    // previousChannels is 0 for the run's first stream, which needs no message. A stream that has
    // changed also stops playback, so the next audioFrames opens the device again with a buffer
    // sized for the new channel count.
    void streamStarted (int previousChannels, int channels) override
    {
        if (previousChannels == 0)
            return;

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
        stopPlayback();
    }

    void audioFrames (const float* samples, int numFrames, int channels, double rate) override
    {
        // playbackWanted starts as options.play and is cleared for good when the device fails to
        // open, so a failed start is not retried for every packet. The 1% check below reopens a
        // 48000 Hz player for a 44100 Hz stream (|44100/48000 − 1| ≈ 0.08), while a small
        // difference keeps the device.
        if (! playbackWanted)
            return;

        // A new stream at another rate needs the device opened again.
        if (player != nullptr && rate > 0 && std::abs (rate / playerRate - 1.0) > 0.01)
            stopPlayback();

        if (player == nullptr)
        {
            // The device runs at the stream's rate, known once enough has arrived.
            if (rate <= 0)
                return;

            // A positive options.latencyMs fixes the buffer's target; otherwise the buffer tunes
            // its own.
            jitter = options.latencyMs > 0 ? std::make_unique<JitterBuffer> (channels, rate, options.latencyMs)
                                           : JitterBuffer::withAutoLatency (channels, rate);
            // The player takes the jitter buffer by reference, so the buffer must outlive it.
            // stopPlayback resets player first, and the members are declared in that order too.
            player = std::make_unique<AudioPlayer> (*jitter);
            juce::String error;
            if (! player->start (rate, options.deviceType, error))
            {
                out.fail (error + "; going on without playback");
                player.reset();
                jitter.reset();
                playbackWanted = false;
                return;
            }
            // A device that opened at another rate still plays, only with a warning.
            if (! player->rateMatches())
                out.fail ("the audio device does not run at " + juce::String (rate) + " Hz: playback will be off pitch");
            // playerRate is the stream rate that was asked for, which the rate check above
            // compares against.
            playerRate = rate;
        }

        // Frames that came before the rate was known never reach the buffer, as they returned
        // above.
        jitter->push (samples, numFrames);
    }

    // Silence of the lost length keeps the buffer in step with the sender. It is skipped when no
    // buffer exists or when the loss belongs to a stream with another channel count.
    void audioLost (juce::int64 numFrames, int channels, double) override
    {
        if (jitter != nullptr && player != nullptr && channels == jitter->getNumChannels())
            jitter->pushSilence (numFrames);
    }

    /** Called now and then from the main loop: notes when underruns happened
        and when the target changed, for the summary. */
    void watchPlayback (double secondsSinceStart)
    {
        if (jitter == nullptr)
            return;

        // Rounded to 0.1 s: 12.34 becomes 123.4, then 123, then 12.3.
        const auto at = std::round (secondsSinceStart * 10.0) / 10.0;
        const auto count = jitter->getUnderruns();
        // Each underrun since the last call gets an entry with this same time. underrunsNoted
        // moves on even past the cap, so capped entries are never added later.
        for (; underrunsNoted < count; ++underrunsNoted)
            if (underrunTimes.size() < maxTimesKept)
                underrunTimes.add (at);

        // targetNoted starts at 0, so the first call after a buffer is made records its starting
        // target, unless that target is 0.
        const auto target = jitter->getTargetFrames();
        if (target != targetNoted && targetChanges.size() < maxTimesKept)
            targetChanges.add (juce::Array<juce::var> { at, std::round (jitter->getTargetMs() * 10.0) / 10.0 });
        targetNoted = target;
    }

    /** Stops the device at the end; the jitter buffer's counts stay for the summary. */
    void stopDevice()
    {
        if (player != nullptr)
            player->stop();
    }

    // Dropping the device and buffer zeroes the noted counts, so they are compared afresh against
    // the next buffer. The summary's counts then cover only the buffer in use at the end, while
    // the time lists span the whole run.
    void stopPlayback()
    {
        if (player != nullptr)
            player->stop();
        player.reset();
        jitter.reset();
        playerRate = 0;
        underrunsNoted = 0;
        targetNoted = 0;
    }

    // Drawn once a second while running and once at the end. The buffer part appears only while a
    // jitter buffer exists, and the region shown is the last one the session holds.
    juce::String statusLine (const ListenSession& session) const
    {
        const auto& stats = session.getStats();
        juce::String line;
        line << "packets " << stats.received << "  lost " << stats.lost << "  jitter "
             << juce::String (stats.getJitterMs(), 2) << " ms  rate " << juce::String (stats.getRate(), 0);
        if (jitter != nullptr)
            line << "  buffer " << juce::String (jitter->getFillMs(), 1) << " ms  target "
                 << juce::String (jitter->getTargetMs(), 0) << " ms" << latencyReason (*jitter)
                 << "  underruns " << jitter->getUnderruns();
        const auto& regions = session.getRegions();
        if (! regions.isEmpty())
            line << "  region \"" << printable (regions[regions.size() - 1]) << "\"";
        return line;
    }

    /** The session's summary with what playback saw. */
    juce::var summary (const ListenSession& session) const
    {
        // Playback fields are added only when a buffer exists at the end.
        auto o = session.summary();
        if (jitter != nullptr)
        {
            o->setProperty ("underruns", jitter->getUnderruns());
            o->setProperty ("overruns", jitter->getOverruns());
            o->setProperty ("droppedFrames", jitter->getDroppedFrames());
            o->setProperty ("repeatedFrames", jitter->getRepeatedFrames());
            o->setProperty ("adjustments", jitter->getAdjustments());
            o->setProperty ("latencyMode", jitter->isAutomatic() ? "auto" : "fixed");
            o->setProperty ("targetMs", jitter->getTargetMs());
            o->setProperty ("lossSilenceFrames", jitter->getLossSilenceFrames());
            // When each underrun was noticed, and each target, in seconds since
            // the start (to 0.1 s; the first 1000 of each).
            o->setProperty ("underrunTimes", underrunTimes);
            o->setProperty ("targetChanges", targetChanges);
        }
        return juce::var (o.get());
    }

private:
    const ListenOptions& options;
    const Output& out;
    bool recording = false;
    // options is declared above, so it is already bound when this initialiser reads it.
    bool playbackWanted = options.play;
    std::unique_ptr<JitterBuffer> jitter;
    std::unique_ptr<AudioPlayer> player;
    double playerRate = 0;
    // Caps each time list, so a long run with many problems cannot grow the summary without limit.
    static constexpr int maxTimesKept = 1000;
    juce::Array<juce::var> underrunTimes, targetChanges;
    juce::int64 underrunsNoted = 0;
    int targetNoted = 0;
};

// Only the flag is set. The loop sees it within one pass, and a pending registration sees it
// through the same flag.
void onSignal (int) { stopRequested = true; }

/** Where the plug-in is, found by DNS-SD or given. */
bool findPlugin (const ListenOptions& options, const Output& out, FoundService& plugin, bool& discovered)
{
    juce::String error;
    // discovered is true exactly when no host was given, and the session is told which way the
    // plug-in was found.
    discovered = options.host.isEmpty();

    if (! discovered)
    {
        plugin.name = options.host;
        // A given host is looked up directly, and its port comes from the options, not from
        // DNS-SD.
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
        out.say ("found service: " + printable (name));

    // Without a service name, exactly one found service is taken. Zero or several are errors, as
    // there is no way to choose.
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
        // A named service must be among those the browse found.
        out.fail ("no service named \"" + chosen + "\" found within " + juce::String (options.discoveryTimeoutSeconds) + " s");
        return false;
    }

    if (! resolveService (chosen, options.discoveryTimeoutSeconds, plugin, error))
    {
        out.fail (error);
        return false;
    }

    out.say ("using \"" + printable (plugin.name) + "\" at " + plugin.address + ":" + juce::String (plugin.port)
             + " (" + printable (plugin.hostTarget) + ", found by DNS-SD)");
    return true;
}

// A raw file has no header, so its description says nothing about the rate.
juce::String describe (const WavRecorder::WrittenFile& file, bool raw)
{
    juce::String text;
    text << "wrote " << file.file.getFullPathName() << " (" << file.frames << " frames of " << file.channels
         << (file.channels == 1 ? " channel, " : " channels, ") << file.silenceFrames
         << " of them silence for lost packets, ";
    if (raw)
        return text + "raw float32)";

    text << (file.rf64 ? "32-bit float WAV in RF64 form" : "32-bit float WAV") << " at "
         << juce::String (file.sampleRate, 0) << " Hz";
    if (! file.rateMeasured)
        text << ", assumed: too little of the stream to measure it";
    return text + ")";
}

} // namespace

// Exit codes: 2 for bad arguments, 1 when the plug-in cannot be found or reached or the recording
// fails, and 0 otherwise, including a stop by signal.
int main (int argc, char** argv)
{
    // Avahi's DNS-SD layer would tell the user to "fix your application";
    // set before any thread starts, as setenv races with getenv elsewhere.
    setenv ("AVAHI_COMPAT_NOWARN", "1", 0);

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

    // Handlers are set only after parsing, so help and argument errors exit as usual.
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    Output out { options.json };
    // JUCE is initialised only for playback, which needs the audio device. Listening and recording
    // go without it.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    if (options.play)
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

    FoundService plugin;
    bool discovered = false;
    if (! findPlugin (options, out, plugin, discovered))
        return 1;

    Terminal terminal { options, out };
    ListenSession session { plugin, discovered, options.name, terminal };
    session.setFrameLimit (options.frames);

    if (options.rate > 0)
        session.setKnownRate (options.rate);

    // Recording starts before registering, so an unwritable file ends the run before any audio is
    // asked for.
    if (options.out != juce::File())
    {
        if (! session.startRecording (options.out, options.raw, error))
        {
            out.fail (error);
            return 1;
        }
        terminal.setRecording (true);
    }

    // stopRequested is passed in so that a signal can end the wait for an answer.
    if (! session.registerWithPlugin (stopRequested))
    {
        out.fail ("the plug-in at " + plugin.address + ":" + juce::String (plugin.port)
                  + " does not answer (is it loaded, and its port reachable?)");
        return 1;
    }

    // Stay registered: the plug-in forgets listeners silent for 5 s.
    const bool liveStatus = isatty (fileno (stdout)) && ! options.json;
    // The live status line is used only on a terminal and without JSON, so piped output gets no
    // carriage returns or escape codes.
    out.liveStatus = liveStatus;
    const double started = now();
    double lastHello = now(), lastStatus = now();

    // The loop ends on a signal, at the frame limit, or after options.seconds when that is
    // positive.
    while (! stopRequested && ! session.isFrameLimitReached()
           && (options.seconds <= 0 || now() - started < options.seconds))
    {
        session.receiveOne (50);

        terminal.watchPlayback (now() - started);

        // A hello every second keeps the listener well inside the plug-in's 5 s limit.
        if (now() - lastHello >= 1.0)
        {
            session.hello();
            lastHello = now();
        }

        if (liveStatus && now() - lastStatus >= 1.0)
        {
            // The carriage return and the erase-to-end code redraw the line in place.
            std::printf ("\r%s\033[K", terminal.statusLine (session).toRawUTF8());
            std::fflush (stdout);
            lastStatus = now();
        }
    }

    // The session says goodbye and the device stops before the recording is finished. The buffer
    // stays, so its counts remain for the summary.
    session.bye();
    terminal.stopDevice();
    // The newline leaves the last status line standing, and clearing liveStatus stops later
    // messages from erasing it.
    if (liveStatus)
        std::printf ("\n");
    out.liveStatus = false;

    if (session.isRecording())
    {
        // Used only for a WAV whose streams never lasted long enough for an estimate.
        const double fallbackRate = options.rate > 0 ? options.rate : 48000.0;
        if (! session.finishRecording (fallbackRate, error))
        {
            out.fail (error);
            return 1;
        }
        for (const auto& file : session.getWrittenFiles())
            out.say (describe (file, options.raw));
    }

    // The final status line goes through say, so in JSON mode it goes to stderr and stdout holds
    // only the JSON.
    out.say (terminal.statusLine (session));

    if (options.json)
        std::printf ("%s\n", toJson (terminal.summary (session)).toRawUTF8());

    return 0;
}
