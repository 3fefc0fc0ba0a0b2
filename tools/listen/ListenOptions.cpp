/*
 * Turns the listener's command-line arguments into a ListenOptions and builds its usage text.
 * parseListenOptions walks the arguments once, and each option takes its value through two local
 * helpers that advance the shared index. It then checks the options that only make sense together.
 * Numbers go through parseNumber, which accepts only unsigned decimal text. The usage text takes
 * the service type and the default port from the protocol constants.
 */
#include "ListenOptions.h"

#include <unistd.h>

namespace reruduz::listen
{

namespace
{
bool parseNumber (const juce::String& text, double minimum, double& value)
{
    // After trimming, only digits and dots are allowed, so signs, exponents and words fail before
    // any conversion: " 5" gives 5, while "-3" and "1e3" are rejected. The value must also be at
    // least minimum.
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789."))
        return false;
    value = trimmed.getDoubleValue();
    return value >= minimum;
}
} // namespace

juce::String getDefaultListenerName()
{
    auto user = juce::SystemStats::getLogonName();
    // An empty logon name becomes "listener", giving a name like "listener@machine".
    if (user.isEmpty())
        user = "listener";
    return user + "@" + juce::SystemStats::getComputerName();
}

juce::String getListenUsage()
{
    // The wire's own constants fill in the text, so it never disagrees with the code.
    const juce::String usage = "usage: reruduz-listen [options]\n"
                               "Finds a Zuradero Dozo plug-in on the network (DNS-SD \"{service}\"), registers,\n"
                               "receives its audio stream and checks it.\n"
                               "\n"
                               "  --service NAME    use the service with this name (default: the only one found)\n"
                               "  --host ADDRESS    skip discovery and talk to this IPv4 address or host name\n"
                               "  --port N          the plug-in's UDP port with --host (default {port})\n"
                               "  --timeout N       seconds to look for services (default 5)\n"
                               "  --name TEXT       the name the plug-in shows for this listener (default user@host)\n"
                               "  --seconds N       stop after N seconds\n"
                               "  --frames N        stop after N frames have been recorded\n"
                               "  --out FILE        record what arrives as a 32-bit float WAV (gaps as silence;\n"
                               "                    RF64 past 4 GiB). When the plug-in starts a new stream with\n"
                               "                    another channel count or rate, the recording goes on in a\n"
                               "                    numbered file beside it: mix.wav, mix-2.wav, ...\n"
                               "  --raw             with --out: write the samples as they came, without a header\n"
                               "                    (a new channel count goes on in a numbered file too)\n"
                               "  --rate HZ         the stream's sample rate (default: estimated from arrival times)\n"
                               "  --play            play through the default audio device\n"
                               "  --latency MS|auto jitter buffer target with --play (default auto: tunes\n"
                               "                    itself to the link, raised after a gap, lowered after\n"
                               "                    30 quiet seconds)\n"
                               "  --device-type T   with --play: the kind of audio device, e.g. ALSA or JACK\n"
                               "                    (default: the first kind that has a device)\n"
                               "  --json            print a machine-readable summary on stdout at the end\n"
                               "  --help            show this text\n";

    // Both placeholders are replaced with the constants, so the shown service type and default
    // port follow any change to them.
    return usage.replace ("{service}", serviceType).replace ("{port}", juce::String (listenPort));
}

bool parseListenOptions (const juce::StringArray& args, ListenOptions& options, juce::String& error)
{
    // The default is set before the loop, so a later --name replaces it.
    options.name = getDefaultListenerName();

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // Takes the next argument into value by advancing the loop's index i. At the end of the
        // list it sets the error instead and leaves i as it was.
        const auto needsValue = [&] (juce::String& value) {
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };

        // If the value is missing, needsValue's error stands. Otherwise a failed parse names the
        // option, the minimum and the text given, e.g. --timeout with "0.05" reports that it needs
        // at least 0.1.
        const auto needsNumber = [&] (double minimum, double& value) {
            juce::String text;
            if (! needsValue (text))
                return false;
            if (! parseNumber (text, minimum, value))
            {
                error = arg + " needs a number of at least " + juce::String (minimum) + ", not \"" + text + "\"";
                return false;
            }
            return true;
        };

        double number = 0;
        juce::String text;

        if (arg == "--help" || arg == "-h") options.showHelp = true;
        else if (arg == "--service")
        {
            if (! needsValue (options.service)) return false;
        }
        else if (arg == "--host")
        {
            if (! needsValue (options.host)) return false;
        }
        else if (arg == "--name")
        {
            if (! needsValue (options.name)) return false;
        }
        else if (arg == "--port")
        {
            if (! needsNumber (1, number)) return false;
            // Negatives are already rejected by parseNumber; this check keeps whole numbers up to
            // 65535, so "8080.5" and "70000" fail.
            if (number > 65535 || number != std::floor (number))
            {
                error = "--port needs a port number (1-65535)";
                return false;
            }
            options.port = (int) number;
        }
        else if (arg == "--timeout")
        {
            if (! needsNumber (0.1, options.discoveryTimeoutSeconds)) return false;
        }
        else if (arg == "--seconds")
        {
            if (! needsNumber (0.001, options.seconds)) return false;
        }
        else if (arg == "--frames")
        {
            if (! needsNumber (1, number)) return false;
            // Fractions are cut off: "2.7" becomes 2 frames.
            options.frames = (juce::int64) number;
        }
        else if (arg == "--out")
        {
            if (! needsValue (text)) return false;
            options.out = juce::File::getCurrentWorkingDirectory().getChildFile (text);
        }
        else if (arg == "--raw") options.raw = true;
        else if (arg == "--rate")
        {
            if (! needsNumber (1000, options.rate)) return false;
        }
        else if (arg == "--play") options.play = true;
        else if (arg == "--latency")
        {
            // A literal "auto" is consumed and stored as 0, which ListenOptions reads as the
            // automatic target. Anything else must be a number of at least 1, and any failure
            // replaces needsNumber's message with one that also mentions auto.
            if (i + 1 < args.size() && args[i + 1] == "auto")
            {
                options.latencyMs = 0;
                ++i;
            }
            else if (! needsNumber (1, options.latencyMs))
            {
                error = "--latency needs \"auto\" or a number of milliseconds of at least 1";
                return false;
            }
        }
        else if (arg == "--device-type")
        {
            if (! needsValue (options.deviceType)) return false;
        }
        else if (arg == "--json") options.json = true;
        else
        {
            error = "unknown option \"" + arg + "\"";
            return false;
        }
    }

    // The combination checks run after the loop, so the options may be given in any order.
    if (options.raw && options.out == juce::File())
    {
        error = "--raw needs --out FILE";
        return false;
    }

    if (options.deviceType.isNotEmpty() && ! options.play)
    {
        error = "--device-type needs --play";
        return false;
    }

    // --host skips discovery, so also naming a service would contradict it.
    if (options.host.isNotEmpty() && options.service.isNotEmpty())
    {
        error = "--host and --service exclude each other";
        return false;
    }

    return true;
}

} // namespace reruduz::listen
