#pragma once

#include "Protocol.h"

#include <juce_core/juce_core.h>

namespace reruduz::web
{

/** What the user asked reruduz-web to do. */
struct WebOptions
{
    juce::String host;             // --host ADDRESS: the plug-in's host, skipping DNS-SD
    int pluginPort = listenPort;   // --plugin-port N: its UDP port, with --host
    juce::String service;          // --service NAME: which plug-in, when DNS-SD finds several
    juce::String from;             // --from ADDRESS: the local address to talk to the plug-in from
    int port = 17395;              // --port N: the page's HTTP port
    juce::String bind = "0.0.0.0"; // --bind ADDRESS: the address to serve on
    int maxBrowsers = 32;          // --max-browsers N
    int browsersPerAddress = 4;    // --max-per-address N: browsers from one address
    juce::StringArray allowedHosts; // --allow-host NAME: more names the page may be opened by
    double queueMs = 250;          // --queue-ms MS: audio a slow browser may fall behind
    juce::String certificate, key; // --cert FILE --key FILE: serve https
    bool advertise = true;         // --no-advertise: no "_http._tcp" DNS-SD record
    bool qrCode = true;            // --no-qr
    bool statusLine = true;        // --quiet: no status line
    juce::String icecast;          // --icecast URL: publish the encoded stream to Icecast
    juce::String icecastFormat;    // --icecast-format NAME: opus, mp3 or flac, else the mount's extension
    juce::String icecastPasswordFile; // --icecast-password-file FILE, else $RERUDUZ_ICECAST_PASSWORD
    bool icecastTls = false;       // --icecast-tls
    juce::String icecastCa;        // --icecast-ca FILE: a certificate to trust for TLS
    bool showHelp = false;
};

/** Where the Icecast source password may come from when no file is named. */
constexpr const char* icecastPasswordVariable = "RERUDUZ_ICECAST_PASSWORD";

/** Parses the arguments (without the program name); false with a message. */
bool parseWebOptions (const juce::StringArray& args, WebOptions& options, juce::String& error);

juce::String getWebUsage();

} // namespace reruduz::web
