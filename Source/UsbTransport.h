#pragma once

#include "AudioRingBuffer.h"
#include "BonjourAdvertisement.h"
#include "ClientTable.h"
#include "DatagramFanout.h"
#include "Protocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace reruduz
{

/** The background thread that does all network work: one UDP socket on the
    listen port, the client table, control datagrams, and audio packets cut from the
    sample ring. (The name is historical: it speaks UDP, not USB.)

    Usage: construct, startStreaming(), query from any thread, stopStreaming()
    at least once, destroy. A transport serves one stream and is never restarted.
    startStreaming and stopStreaming each return within about two seconds,
    whatever the DNS-SD daemon does.
*/
class UsbTransport : public juce::Thread
{
public:
    static constexpr int pingIntervalPasses = 2000;
    static constexpr int stopTimeoutMs = 2000;
    static constexpr int idleSleepMs = 5;    // pass without clients
    static constexpr int starvedSleepMs = 1; // pass with too few samples
    static constexpr int regionCheckInterval = 100;
    /** How long startStreaming waits for the DNS-SD daemon's first reply. */
    static constexpr int advertisementReplyTimeoutMs = 2000;
    /** Passes without clients between two attempts to bind a port that was
        taken (about ten times a second): a host that builds the new instance
        before it frees the old one (JUCE's LV2 host at every preparation)
        gets the new one streaming a moment after the old one is gone. */
    static constexpr int rebindIntervalPasses = 20;

    /** The channel count is limited to 1..255: the header carries it in one
        byte and the packet buffer is sized for it. */
    UsbTransport (AudioRingBuffer& ring, int numChannels);
    ~UsbTransport() override;

    void startStreaming();

    /** Asks the thread to end and waits for it up to stopTimeoutMs. The
        thread is never killed: if it is stuck in a pass, it ends when that
        pass returns, and hasStopped() stays false until then. */
    void stopStreaming();

    /** True when the thread is not running (never started, or ended). Only a
        stopped transport may be destroyed without waiting. */
    bool hasStopped() const { return ! isThreadRunning(); }

    /** True once the DNS-SD daemon has accepted the advertisement. */
    bool isAdvertised() const { return advertisement.isRegistered(); }

    /** One atomic load: safe on the audio thread. */
    bool isConnected() const noexcept { return connected.load(); }

    /** "No clients connected", or the clients' names joined by "\n". */
    juce::String getClientInfo() const;

    int getNumChannels() const noexcept { return numChannels; }

private:
    void run() override;
    void checkForNewClients();
    void sendToAllClients (const void* data, int numBytes);
    void clientsChanged(); // caller holds clientsLock
    void sendAudioPacket();
    void exitLoop();
    bool bindPort();

    void startBonjourAdvertisement();
    void stopBonjourAdvertisement (int timeoutMs);
    void checkAndSendRegionName();

    AudioRingBuffer& ringBuffer;
    const int numChannels;
    BonjourAdvertisement advertisement;
    juce::DatagramSocket socket { false };
    bool portBound = false; // written by startStreaming, then by the thread only
    mutable std::mutex clientsLock;
    ClientTable clients;
    DatagramFanout fanout; // the transport thread's copy of the clients' destinations
    std::atomic<bool> connected { false };
    std::atomic<bool> running { false };
    uint32_t sequenceNumber = 0;
    uint32_t frameCounter = 0;
    std::vector<uint8_t> packetBuffer;
    juce::String lastRegionName;
    int regionCheckCounter = 0;

    JUCE_DECLARE_NON_COPYABLE (UsbTransport)
};

} // namespace reruduz
