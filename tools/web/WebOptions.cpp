/*
 * Turns the command line into WebOptions and supplies the usage text. parseWebOptions walks the
 * arguments once, filling fields and checking numeric ranges as it goes. It then checks that
 * options which depend on each other were given together, and that --from and --bind name IPv4
 * addresses this machine can bind. The first problem stops it, with a message in error.
 * getWebUsage fills placeholders in the help text from shared constants.
 */
#include "WebOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace reruduz::web
{

juce::String getWebUsage()
{
    const juce::String usage =
        "usage: reruduz-web [options]\n"
        "Relays a Zuradero Dozo plug-in's stream to web browsers: phones and computers on\n"
        "the same network open the page it serves and listen, with nothing to install.\n"
        "It finds the plug-in by DNS-SD (\"{service}\"), registers as one listener, and\n"
        "serves the page and its WebSocket on one HTTP port. Stop it with Ctrl-C.\n"
        "\n"
        "  --host ADDRESS      the plug-in's IPv4 address or host name (skips DNS-SD)\n"
        "  --plugin-port N     the plug-in's UDP port with --host (default {udp})\n"
        "  --service NAME      the DNS-SD service to use when several plug-ins are found\n"
        "  --from ADDRESS      the local IPv4 address to talk to the plug-in from (default: the\n"
        "                      system's choice); the plug-in keeps one listener per address,\n"
        "                      so another listener on this computer needs another address\n"
        "  --port N            the HTTP port of the page (default 17395; 0 picks a free one)\n"
        "  --bind ADDRESS      the IPv4 address to serve on (default 0.0.0.0: every interface)\n"
        "  --max-browsers N    browsers served at once (default 32); one more is told \"full\"\n"
        "  --max-per-address N browsers served at once from one address (default 4)\n"
        "  --allow-host NAME   another name the page may be opened by, e.g. a proxy's (the\n"
        "                      machine's names and addresses and localhost always work; a\n"
        "                      request naming any other host is refused); NAME:PORT allows\n"
        "                      the name at that port, for a proxy on another port; may be\n"
        "                      repeated\n"
        "  --queue-ms MS       audio a slow browser may fall behind before its oldest packets\n"
        "                      are dropped (default 250)\n"
        "  --cert FILE         serve https with this certificate (PEM; with --key): browsers\n"
        "                      then allow the AudioWorklet player and keeping the screen on\n"
        "  --key FILE          the certificate's private key (PEM)\n"
        "  --icecast URL       also publish the encoded stream to an Icecast 2.4 server as\n"
        "                      its source, e.g. icecast://host:8000/mix.opus (user@host for\n"
        "                      another user than \"source\"); reconnects by itself\n"
        "  --icecast-format F  opus, mp3 or flac (default: the mount's extension)\n"
        "  --icecast-password-file FILE\n"
        "                      the source password, on the file's first line; without it,\n"
        "                      from the environment variable {passwordVariable} (never on\n"
        "                      the command line, which every user of the computer can see)\n"
        "  --icecast-tls       talk to Icecast over TLS (its certificate is checked)\n"
        "  --icecast-ca FILE   with --icecast-tls: a certificate to trust, e.g. a self-signed one\n"
        "  --no-advertise      do not announce the page by DNS-SD (\"_http._tcp\")\n"
        "  --no-qr             do not print the QR code of the page's address\n"
        "  --quiet             no status line (messages only, as under systemd)\n"
        "  --help              show this text\n";
    // The placeholders take the service type, UDP port and password variable from the constants
    // the rest of the code uses, so the help shows those same values.
    return usage.replace ("{service}", serviceType).replace ("{udp}", juce::String (listenPort))
        .replace ("{passwordVariable}", icecastPasswordVariable);
}

bool parseWebOptions (const juce::StringArray& args, WebOptions& options, juce::String& error)
{
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // Takes the next argument as the value by advancing i, so the loop's own ++i moves past
        // it. An option that needs a value but comes last is an error.
        const auto value = [&] (juce::String& out) {
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Because out is auto&, one lambda fills both the int fields and the double queueMs.
        const auto number = [&] (int minimum, int maximum, auto& out) {
            juce::String text;
            if (! value (text))
                return false;
            // The value must be digits only (so no sign) and at most six of them, which keeps
            // getIntValue far from overflow; only then is the range checked. For example, "--port
            // 70000" passes the digit test but fails the 0 to 65535 range.
            if (text.isEmpty() || ! text.containsOnly ("0123456789") || text.length() > 6
                || text.getIntValue() < minimum || text.getIntValue() > maximum)
            {
                error = arg + " needs a whole number from " + juce::String (minimum) + " to " + juce::String (maximum);
                return false;
            }
            out = text.getIntValue();
            return true;
        };

        bool ok = true;
        // Flags without a value set their field directly, and ok stays true.
        if (arg == "--help" || arg == "-h") options.showHelp = true;
        else if (arg == "--host") ok = value (options.host);
        else if (arg == "--plugin-port") ok = number (1, 65535, options.pluginPort);
        else if (arg == "--service") ok = value (options.service);
        else if (arg == "--from") ok = value (options.from);
        else if (arg == "--port") ok = number (0, 65535, options.port);
        else if (arg == "--bind") ok = value (options.bind);
        else if (arg == "--max-browsers") ok = number (1, 1024, options.maxBrowsers);
        else if (arg == "--max-per-address") ok = number (1, 1024, options.browsersPerAddress);
        else if (arg == "--allow-host")
        {
            // --allow-host may be repeated, so each value is appended rather than replacing the
            // last.
            juce::String name;
            ok = value (name);
            if (ok)
                options.allowedHosts.add (name);
        }
        else if (arg == "--queue-ms") ok = number (20, 5000, options.queueMs);
        else if (arg == "--cert") ok = value (options.certificate);
        else if (arg == "--key") ok = value (options.key);
        else if (arg == "--icecast") ok = value (options.icecast);
        else if (arg == "--icecast-format") ok = value (options.icecastFormat);
        else if (arg == "--icecast-password-file") ok = value (options.icecastPasswordFile);
        else if (arg == "--icecast-tls") options.icecastTls = true;
        else if (arg == "--icecast-ca") ok = value (options.icecastCa);
        else if (arg == "--no-advertise") options.advertise = false;
        else if (arg == "--no-qr") options.qrCode = false;
        else if (arg == "--quiet") options.statusLine = false;
        else
        {
            error = "unknown option " + arg;
            return false;
        }
        if (! ok)
            return false;
    }

    // The certificate and key must both be given or both be left out; one without the other is
    // refused.
    if (options.certificate.isEmpty() != options.key.isEmpty())
    {
        error = "--cert and --key go together";
        return false;
    }

    // These options only mean something with --icecast. Given alone they are rejected, not
    // silently ignored.
    if (options.icecast.isEmpty()
        && (options.icecastFormat.isNotEmpty() || options.icecastPasswordFile.isNotEmpty() || options.icecastTls || options.icecastCa.isNotEmpty()))
    {
        error = "the --icecast-... options go with --icecast URL";
        return false;
    }
    // --icecast-ca is only allowed together with --icecast-tls.
    if (options.icecastCa.isNotEmpty() && ! options.icecastTls)
    {
        error = "--icecast-ca goes with --icecast-tls";
        return false;
    }

    // The addresses must be this computer's own.
    for (const auto* address : { &options.from, &options.bind })
    {
        if (address->isEmpty())
            continue;
        // With port 0 in the zeroed address, bind picks any free port. It succeeds only for an
        // address assigned to this machine or the wildcard.
        sockaddr_in local {};
        local.sin_family = AF_INET;
        // A throwaway UDP socket, closed right after the test. If socket() itself fails, bind on
        // -1 fails too, and the address is reported as unusable.
        const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Because of &&, bind is only tried when the text parses as IPv4, so a name like
        // "studio.local" fails here.
        const bool usable = ::inet_pton (AF_INET, address->toRawUTF8(), &local.sin_addr) == 1
                         && ::bind (fd, (sockaddr*) &local, sizeof (local)) == 0;
        ::close (fd);
        if (! usable)
        {
            error = "\"" + *address + "\" is not an IPv4 address of this computer";
            return false;
        }
    }
    return true;
}

} // namespace reruduz::web
