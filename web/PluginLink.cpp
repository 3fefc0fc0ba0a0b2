#include "PluginLink.h"

namespace reruduz::web
{
using listen::now;

PluginLink::PluginLink (const Settings& s, News& n) : settings (s), news (n) {}

PluginLink::~PluginLink() { stop(); }

void PluginLink::start()
{
    thread = std::thread ([this] { run(); });
}

void PluginLink::stop()
{
    stopRequested = true;
    if (thread.joinable())
        thread.join();
}

void PluginLink::setListenerName (const juce::String& name)
{
    std::lock_guard<std::mutex> lock (nameLock);
    if (name == listenerName)
        return;
    listenerName = name;
    nameChanged = true;
}

juce::String PluginLink::getPluginAddress() const
{
    std::lock_guard<std::mutex> lock (nameLock);
    return pluginAddress;
}

void PluginLink::sleepFor (double seconds) const
{
    const auto until = now() + seconds;
    while (! stopRequested && now() < until)
        juce::Thread::sleep (50);
}

void PluginLink::setState (const juce::String& newState)
{
    if (newState == state)
        return;
    state = newState;
    news.stateChanged (state);
}

void PluginLink::run()
{
    juce::String lastProblem;
    while (! stopRequested)
    {
        listen::FoundService plugin;
        bool discovered = false;
        setState (settings.host.isEmpty() ? "searching" : "connecting");
        if (! find (plugin, discovered))
        {
            sleepFor (2.0);
            continue;
        }
        follow (plugin, discovered);
    }
}

bool PluginLink::find (listen::FoundService& plugin, bool& discovered)
{
    discovered = settings.host.isEmpty();
    juce::String error;

    if (! discovered)
    {
        plugin.name = settings.host;
        plugin.address = listen::lookUpIPv4 (settings.host);
        plugin.port = settings.port;
        if (plugin.address.isEmpty())
            error = "cannot find the address of \"" + settings.host + "\"";
    }
    else
    {
        std::vector<juce::String> names;
        if (listen::browseServices (settings.discoverySeconds, settings.service, names, error))
        {
            auto chosen = settings.service;
            if (chosen.isEmpty() && names.size() == 1)
                chosen = names.front();
            else if (chosen.isEmpty())
                error = names.empty() ? juce::String ("no plug-in found by DNS-SD yet; is it loaded and playing?")
                                      : juce::String ("several plug-ins found; choose one with --service NAME");
            else if (std::find (names.begin(), names.end(), chosen) == names.end())
                error = "no plug-in named \"" + chosen + "\" found yet";

            if (error.isEmpty())
                listen::resolveService (chosen, settings.discoverySeconds, plugin, error);
        }
    }

    if (error.isNotEmpty())
    {
        news.problem (error);
        return false;
    }
    return true;
}

/** Stays registered with one plug-in until it is gone from DNS-SD or the
    relay stops. A plug-in prepared again starts a new stream, which the
    session notices; one removed and added again, or a DAW restarted, answers
    the next hello. */
void PluginLink::follow (const listen::FoundService& plugin, bool discovered)
{
    const auto place = plugin.address + ":" + juce::String (plugin.port);
    if (followedPlace.isNotEmpty() && place != followedPlace)
        news.pluginChanged();
    followedPlace = place;
    {
        std::lock_guard<std::mutex> lock (nameLock);
        pluginAddress = place;
        nameChanged = false;
    }

    listen::ListenSession current (plugin, discovered, "", *this, settings.from);
    rate.reset();
    session = &current;
    setState ("connecting");

    double lastHello = 0, lastSeen = now();
    lastAudio = 0;
    registeredAt = 0;

    while (! stopRequested)
    {
        if (nameChanged.exchange (false) || now() - lastHello >= 1.0)
        {
            {
                std::lock_guard<std::mutex> lock (nameLock);
                current.setListenerName (listenerName);
            }
            current.hello();
            lastHello = now();
        }

        if (current.receiveOne (50))
            lastSeen = now();

        // Registered, audio follows at once if the DAW plays. A plug-in
        // prepared again forgets its listeners until their next hello: a
        // gap that short is no news.
        if (now() - lastAudio < quietSeconds)
            setState ("streaming");
        else if (! current.isRegistered() || now() - registeredAt < quietSeconds)
            setState ("connecting");
        else
            setState ("waiting");

        // Silent for long: the plug-in may have moved (another address or
        // port after a restart). Look it up again; the same place goes on.
        if (discovered && now() - lastSeen > 10.0)
        {
            listen::FoundService again;
            bool stillDiscovered = false;
            if (find (again, stillDiscovered) && (again.address != plugin.address || again.port != plugin.port))
                break;
            lastSeen = now();
        }
    }

    current.bye();
    session = nullptr;
}

void PluginLink::registered (const juce::String& computerName)
{
    registeredAt = now();
    news.pluginFound (computerName);
}

void PluginLink::regionName (const juce::String& region) { news.regionChanged (region); }

void PluginLink::streamStarted (int, int channels)
{
    // Told before the stream's first packet goes out, at the rate told so far
    // (a new stream is usually at the same rate; a new one follows if not).
    rate.startStream();
    freshStream = true;
    news.streamStarted (channels, rate.get());
}

void PluginLink::audioPacket (const uint8_t* packet, int numBytes)
{
    lastAudio = now();

    // The header's frame counter counts the stream's frames, lost ones too.
    const auto frameCounter = readPacketHeader (packet).frameCounter;
    streamFrames = freshStream ? (int64_t) frameCounter : streamFrames + (int64_t) (uint32_t) (frameCounter - lastFrameCounter);
    lastFrameCounter = frameCounter;
    freshStream = false;
    if (rate.addFrames (streamFrames + framesPerPacket, lastAudio))
        news.rateKnown (rate.get());

    if (session != nullptr)
    {
        packets = session->getStats().received;
        lost = session->getStats().lost;
    }
    news.audioPacket (std::make_shared<const std::string> (reinterpret_cast<const char*> (packet), (size_t) numBytes));
}

} // namespace reruduz::web
