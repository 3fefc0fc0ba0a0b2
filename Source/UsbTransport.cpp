#include "UsbTransport.h"

#include "RegionFile.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace reruduz
{

UsbTransport::UsbTransport (AudioRingBuffer& ring, int requestedChannels)
    : juce::Thread ("Reruduz-UDP"),
      ringBuffer (ring),
      numChannels (clampChannelCount (requestedChannels)),
      packetBuffer ((size_t) audioPacketSize (numChannels), 0)
{
    clients.reserve ((size_t) maxClients);
}

UsbTransport::~UsbTransport()
{
    stopStreaming();
}

void UsbTransport::startStreaming()
{
    running = true;
    sequenceNumber = 0;
    frameCounter = 0;

    // A port held by another socket leaves this one unbound: every read then
    // fails, nobody registers and nothing is sent.
    socket.bindToPort (listenPort);

    startBonjourAdvertisement();

    startThread (juce::Thread::Priority::high);
}

void UsbTransport::stopStreaming()
{
    running = false;
    stopThread (stopTimeoutMs);
    stopBonjourAdvertisement();
    socket.shutdown();
}

juce::String UsbTransport::getClientInfo() const
{
    const std::lock_guard<std::mutex> lock (clientsLock);

    if (clients.empty())
        return "No clients connected";

    juce::StringArray names;

    for (const auto& client : clients)
        names.add (client.name);

    return names.joinIntoString ("\n");
}

//==============================================================================
void UsbTransport::run()
{
    const int samplesPerPacket = framesPerPacket * numChannels;
    int passCounter = 0;

    while (! threadShouldExit())
    {
        if (! running)
            break;

        checkForNewClients();

        if (passCounter < pingIntervalPasses - 1)
        {
            ++passCounter;
        }
        else
        {
            {
                const std::lock_guard<std::mutex> lock (clientsLock);
                sendToAllClients (pingText, 4);
            }

            removeStaleClients();
            passCounter = 0;
        }

        // Only this thread changes the table, so it may look without the lock.
        if (clients.empty())
        {
            juce::Thread::sleep (idleSleepMs);
            continue;
        }

        checkAndSendRegionName();

        if (ringBuffer.getNumReady() < samplesPerPacket)
        {
            juce::Thread::sleep (starvedSleepMs);
            continue;
        }

        sendAudioPacket();
    }

    exitLoop();
}

void UsbTransport::sendAudioPacket()
{
    PacketHeader header;
    header.sequenceNumber = sequenceNumber++;
    header.frameCounter = frameCounter;
    header.framesPerPacket = (uint16_t) framesPerPacket;
    header.numChannels = (uint8_t) numChannels;
    header.isFirstPacket = header.sequenceNumber == 0 ? 1 : 0;
    writePacketHeader (packetBuffer.data(), header);

    // Samples go straight from the ring into the packet. The heap block is
    // suitably aligned and the header is 12 bytes, so the samples stay
    // float-aligned; floats are sent in native order, which is little-endian
    // on every platform the plug-in is built for.
    static_assert (packetHeaderSize % alignof (float) == 0, "samples must stay float-aligned");
   #if JUCE_BIG_ENDIAN
    #error "audio packets carry little-endian floats"
   #endif
    ringBuffer.read (reinterpret_cast<float*> (packetBuffer.data() + packetHeaderSize), framesPerPacket * numChannels);

    {
        const std::lock_guard<std::mutex> lock (clientsLock);
        sendToAllClients (packetBuffer.data(), (int) packetBuffer.size());
    }

    frameCounter += (uint32_t) framesPerPacket;
}

void UsbTransport::exitLoop()
{
    connected = false;
    const std::lock_guard<std::mutex> lock (clientsLock);
    clients.clear();
}

void UsbTransport::sendToAllClients (const void* data, int numBytes)
{
    for (const auto& client : clients)
        socket.write (client.address, client.port, data, numBytes);
}

//==============================================================================
void UsbTransport::checkForNewClients()
{
    uint8_t datagram[maxControlDatagramSize + 1];
    juce::String senderAddress;
    int senderPort = 0;

    const int numRead = socket.read (datagram, maxControlDatagramSize, false, senderAddress, senderPort);

    if (numRead <= 0)
        return;

    const auto action = parseInboundDatagram (datagram, numRead, senderAddress, senderPort);

    if (action.kind == InboundAction::Kind::ignore)
        return;

    const auto isSender = [&] (const Client& c) { return c.address == senderAddress; };

    if (action.kind == InboundAction::Kind::remove)
    {
        const std::lock_guard<std::mutex> lock (clientsLock);
        clients.erase (std::remove_if (clients.begin(), clients.end(), isSender), clients.end());
        connected = ! clients.empty();
        return;
    }

    const std::lock_guard<std::mutex> lock (clientsLock);
    const auto now = juce::Time::currentTimeMillis();
    auto existing = std::find_if (clients.begin(), clients.end(), isSender);

    if (existing != clients.end())
    {
        existing->port = senderPort;
        existing->name = action.name;
        existing->lastSeenMs = now;
    }
    else
    {
        if ((int) clients.size() >= maxClients)
            return; // table full: a new address gets no entry and no reply

        clients.push_back ({ senderAddress, senderPort, action.name, now });
        connected = true;
    }

    const auto reply = makeNameReply (juce::SystemStats::getComputerName());
    socket.write (senderAddress, senderPort, reply.getData(), (int) reply.getSize());
}

void UsbTransport::removeStaleClients()
{
    const std::lock_guard<std::mutex> lock (clientsLock);
    const auto now = juce::Time::currentTimeMillis();

    clients.erase (std::remove_if (clients.begin(), clients.end(),
                                   [now] (const Client& c) { return now - c.lastSeenMs > clientTimeoutMs; }),
                   clients.end());

    connected = ! clients.empty();
}


//==============================================================================
void UsbTransport::startBonjourAdvertisement()
{
   #if JUCE_LINUX || JUCE_BSD
    // Avahi's compatibility layer would otherwise print warnings into the host's stderr.
    static const bool quietened = (setenv ("AVAHI_COMPAT_NOWARN", "1", 0), true);
    juce::ignoreUnused (quietened);
   #endif

    const auto computerName = juce::SystemStats::getComputerName();
    advertisementAnswered = false;

    const auto error = DNSServiceRegister (&serviceRef, 0, 0, computerName.toRawUTF8(), serviceType,
                                           nullptr, nullptr, juce::ByteOrder::swapIfLittleEndian ((uint16_t) listenPort),
                                           0, nullptr, registerCallback, this);

    if (error != kDNSServiceErr_NoError)
    {
        serviceRef = nullptr;
        return; // no daemon: listeners that know the address can still register
    }

    if (serviceRef == nullptr)
        return;

    // Wait for the daemon's first reply, but never longer than the bound: the
    // service socket can become readable several times before the reply
    // arrives, and processing with nothing pending would block for good.
    const int fd = DNSServiceRefSockFD (serviceRef);
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) advertisementReplyTimeoutMs;

    while (! advertisementAnswered && fd >= 0)
    {
        const auto now = juce::Time::getMillisecondCounter();

        if (now >= deadline)
            break;

        pollfd waitFor { fd, POLLIN, 0 };
        const int ready = ::poll (&waitFor, 1, (int) (deadline - now));

        if (ready < 0 && errno != EINTR)
            break;

        if (ready > 0 && DNSServiceProcessResult (serviceRef) != kDNSServiceErr_NoError)
            break;
    }
}

void UsbTransport::stopBonjourAdvertisement()
{
    if (serviceRef == nullptr)
        return;

    DNSServiceRefDeallocate (serviceRef);
    serviceRef = nullptr;
}

void DNSSD_API UsbTransport::registerCallback (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType,
                                               const char*, const char*, const char*, void* context)
{
    // Neither the error nor the registered name matter: the handle only holds
    // the registration open. The reply just ends the wait in startStreaming.
    static_cast<UsbTransport*> (context)->advertisementAnswered = true;
}

void UsbTransport::checkAndSendRegionName()
{
    if (regionCheckCounter++ < regionCheckInterval - 1)
        return;

    regionCheckCounter = 0;

    const auto region = readRegionFile (getRegionFile());

    // A missing file keeps the remembered name; a file too large for any
    // datagram is not read and changes nothing.
    if (region.status != RegionFileText::Status::read || region.text == lastRegionName)
        return;

    lastRegionName = region.text;
    const auto meta = makeMetaText (region.text);

    const std::lock_guard<std::mutex> lock (clientsLock);
    sendToAllClients (meta.getData(), (int) meta.getSize());
}

} // namespace reruduz
