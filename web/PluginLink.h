#pragma once

#include "AnnouncedRate.h"
#include "ListenSession.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace reruduz::web
{

/** The relay's side towards the plug-in: a listener like any other, on a
    thread of its own. It finds the plug-in (DNS-SD, or the host given),
    registers and keeps the registration alive under the name the browsers
    make up, follows the plug-in through restarts, and tells what happens
    through News. Nothing on this thread ever waits on a browser. */
class PluginLink : private listen::ListenSession::Events
{
public:
    struct Settings
    {
        juce::String host; // empty: find the plug-in by DNS-SD
        int port = listenPort;
        juce::String service; // with DNS-SD, when several plug-ins are found
        juce::String from;    // the local address to talk from (empty: the system's choice)
        double discoverySeconds = 3;
    };

    /** What the link reports, on its own thread. */
    struct News
    {
        virtual ~News() = default;
        virtual void pluginFound (const juce::String& computerName) = 0;
        virtual void pluginChanged() = 0; // another plug-in than before is followed: forget the last one's news
        virtual void stateChanged (const juce::String& state) = 0; // searching, connecting, streaming, waiting
        virtual void streamStarted (int channels, double rate) = 0;
        virtual void rateKnown (double rate) = 0;
        virtual void regionChanged (const juce::String& region) = 0;
        virtual void audioPacket (std::shared_ptr<const std::string> packet) = 0;
        virtual void problem (const juce::String& text) = 0; // for the terminal
    };

    PluginLink (const Settings& settings, News& news);
    ~PluginLink() override;

    void start();

    /** Says "bye" to the plug-in and ends the thread. */
    void stop();

    /** The name the plug-in shows for the relay; any thread. */
    void setListenerName (const juce::String& name);

    /** Packets taken from the plug-in's current stream, and lost on the way. */
    std::atomic<int64_t> packets { 0 }, lost { 0 };

    juce::String getPluginAddress() const;

private:
    void run();
    bool find (listen::FoundService& plugin, bool& discovered);
    void follow (const listen::FoundService& plugin, bool discovered);
    void sleepFor (double seconds) const;
    void setState (const juce::String& state);

    void registered (const juce::String& computerName) override;
    void regionName (const juce::String& region) override;
    void streamStarted (int previousChannels, int channels) override;
    void audioPacket (const uint8_t* packet, int numBytes) override;

    /** Silence after which the plug-in counts as not streaming. */
    static constexpr double quietSeconds = 2.5;

    const Settings settings;
    News& news;
    std::thread thread;
    std::atomic<bool> stopRequested { false };

    mutable std::mutex nameLock;
    juce::String listenerName = "Web (no browsers)";
    std::atomic<bool> nameChanged { false };
    juce::String pluginAddress;
    juce::String followedPlace; // address:port of the plug-in followed last, on the thread

    listen::ListenSession* session = nullptr; // the one being followed, on the thread
    juce::String state;
    AnnouncedRate rate;
    int64_t streamFrames = 0; // frame counter of the stream, unwrapped
    uint32_t lastFrameCounter = 0;
    bool freshStream = true;
    double lastAudio = 0, registeredAt = 0;
};

} // namespace reruduz::web
