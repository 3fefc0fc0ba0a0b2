// reruduz-listen: finds a Zuradero Dozo plug-in, registers, receives its
// audio stream, checks it, and records or plays it.

#include "ListenSession.h"

#include <csignal>

using namespace reruduz;
using namespace reruduz::listen;

std::atomic<bool> reruduz::listen::stopRequested { false };

namespace
{
void onSignal (int) { stopRequested = true; }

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
        out.say ("found service: " + printable (name));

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

    out.say ("using \"" + printable (plugin.name) + "\" at " + plugin.address + ":" + juce::String (plugin.port)
             + " (" + printable (plugin.hostTarget) + ", found by DNS-SD)");
    return true;
}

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

    ListenSession session { options, out };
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
        // Used only for a WAV whose streams never lasted long enough for an estimate.
        const double fallbackRate = options.rate > 0 ? options.rate : 48000.0;
        if (! session.recorder.finish (fallbackRate, error))
        {
            out.fail (error);
            return 1;
        }
        for (const auto& file : session.recorder.getFiles())
            out.say (describe (file, options.raw));
    }

    out.say (session.statusLine());

    if (options.json)
        std::printf ("%s\n", toJson (session.summary()).toRawUTF8());

    return 0;
}
