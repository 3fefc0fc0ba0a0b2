#pragma once

#include "Protocol.h"

#include <juce_core/juce_core.h>

namespace reruduz::listen
{

/** What the user asked reruduz-listen to do. */
struct ListenOptions
{
    juce::String service;               // --service NAME: which DNS-SD service to use
    juce::String host;                  // --host ADDRESS: skip discovery
    int port = listenPort;              // --port N: the plug-in's UDP port (with --host)
    juce::String name;                  // --name TEXT: the name the plug-in shows
    double seconds = 0;                 // --seconds N: stop after N seconds (0: run until Ctrl-C)
    juce::int64 frames = 0;             // --frames N: stop after N frames (0: no limit)
    juce::File out;                     // --out FILE: record
    bool raw = false;                   // --raw: record the samples as they came, no WAV header
    bool play = false;                  // --play: play through the default audio device
    double latencyMs = 0;               // --latency MS: jitter buffer target (0: auto)
    juce::String deviceType;            // --device-type NAME: the audio device type to play through
    double rate = 0;                    // --rate HZ: override the estimated sample rate
    bool json = false;                  // --json: machine-readable summary on stdout at the end
    double discoveryTimeoutSeconds = 5; // --timeout N: how long to look for services
    bool showHelp = false;
};

/** Parses the arguments (without the program name). Returns false with a
    message in error when they make no sense. */
bool parseListenOptions (const juce::StringArray& args, ListenOptions& options, juce::String& error);

juce::String getListenUsage();

/** "user@host", the default listener name. */
juce::String getDefaultListenerName();

} // namespace reruduz::listen
