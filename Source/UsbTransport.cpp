#include "UsbTransport.h"

#include "RegionFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace reruduz
{

UsbTransport::UsbTransport (AudioRingBuffer& ring, int requestedChannels)
    : juce::Thread ("Reruduz-UDP"),
      ringBuffer (ring),
      numChannels (clampChannelCount (requestedChannels)),
      packetBuffer ((size_t) audioPacketSize (numChannels), 0)
{
}

UsbTransport::~UsbTransport()
{
    stopStreaming();

    // Only a pass stuck in a blocking call makes this wait; stopAndRelease
    // never destroys a transport before its thread has ended.
    waitForThreadToExit (-1);
    socket.shutdown();
}

void UsbTransport::startStreaming()
{
    running = true;
    sequenceNumber = 0;
    frameCounter = 0;

    // A port held by another socket leaves this one unbound: nobody registers
    // and nothing is sent until the port is free again.
    portBound = bindPort();

    startBonjourAdvertisement();

    startThread (juce::Thread::Priority::high);
}

void UsbTransport::stopStreaming()
{
    running = false;
    advertisement.requestWithdrawal();
    signalThreadShouldExit();

    // Never stopThread: killing a thread stuck in a pass would unwind through
    // code that must not throw, or leave it using freed memory.
    const auto started = juce::Time::getMillisecondCounter();
    waitForThreadToExit (stopTimeoutMs);
    const auto elapsed = (int) (juce::Time::getMillisecondCounter() - started);

    stopBonjourAdvertisement (juce::jmax (0, stopTimeoutMs - elapsed));

    if (hasStopped())
        socket.shutdown();
}

bool UsbTransport::bindPort()
{
    // JUCE's socket allows address reuse, and Linux then hands every datagram
    // to the newest socket on the port: a second plug-in instance would take
    // this one's listeners. Bound exclusively, a second instance stays idle.
    const int off = 0;
    const int handle = socket.getRawSocketHandle();
    ::setsockopt (handle, SOL_SOCKET, SO_REUSEADDR, &off, sizeof (off));
#ifdef SO_REUSEPORT
    ::setsockopt (handle, SOL_SOCKET, SO_REUSEPORT, &off, sizeof (off));
#endif

    // A program the host starts must not inherit the socket: it would hold
    // the port after this plug-in has let go of it.
    ::fcntl (handle, F_SETFD, ::fcntl (handle, F_GETFD) | FD_CLOEXEC);

    return socket.bindToPort (listenPort);
}

juce::String UsbTransport::getClientInfo() const
{
    const std::lock_guard<std::mutex> lock (clientsLock);
    return clients.describe();
}

//==============================================================================
void UsbTransport::run()
{
    const int samplesPerPacket = framesPerPacket * numChannels;
    int passCounter = 0;
    int rebindCounter = 0;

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
            sendToAllClients (pingText, pingTextLength);
            const std::lock_guard<std::mutex> lock (clientsLock);
            clients.removeStale (juce::Time::currentTimeMillis());
            clientsChanged();
            passCounter = 0;
        }

        // Only this thread changes the table, so it may look without the lock.
        if (clients.isEmpty())
        {
            // The port may have been held by another instance, or by this
            // plug-in's previous stream, still ending.
            if (! portBound && ++rebindCounter >= rebindIntervalPasses)
            {
                rebindCounter = 0;
                portBound = bindPort();
            }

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
    sendToAllClients (packetBuffer.data(), (int) packetBuffer.size());

    frameCounter += (uint32_t) framesPerPacket;
}

void UsbTransport::exitLoop()
{
    connected = false;
    const std::lock_guard<std::mutex> lock (clientsLock);
    clients.clear();
    clientsChanged();
}

void UsbTransport::clientsChanged()
{
    fanout.setDestinations (clients.getClients());
    connected = ! clients.isEmpty();
}

void UsbTransport::sendToAllClients (const void* data, int numBytes)
{
    // Only this thread uses the fanout: sends need no lock.
    fanout.sendToAll (socket.getRawSocketHandle(), data, numBytes);
}

//==============================================================================
void UsbTransport::checkForNewClients()
{
    if (! portBound)
        return;

    // Read straight from the socket without waiting: a pass that finds
    // nothing costs one system call, with no mode switch and no allocation.
    uint8_t datagram[maxControlDatagramSize];
    sockaddr_in sender {};
    socklen_t senderLength = sizeof (sender);
    const auto numRead = ::recvfrom (socket.getRawSocketHandle(), datagram, sizeof (datagram), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*> (&sender), &senderLength);

    if (numRead <= 0 || sender.sin_family != AF_INET)
        return;

    char addressText[INET_ADDRSTRLEN] = {};
    ::inet_ntop (AF_INET, &sender.sin_addr, addressText, sizeof (addressText));
    const juce::String senderAddress (addressText);
    const int senderPort = ntohs (sender.sin_port);

    ClientTable::Outcome outcome;
    {
        const std::lock_guard<std::mutex> lock (clientsLock);
        outcome = clients.handleDatagram (datagram, (int) numRead, senderAddress, senderPort, juce::Time::currentTimeMillis());

        if (outcome != ClientTable::Outcome::ignored && outcome != ClientTable::Outcome::full)
            clientsChanged();
    }

    if (ClientTable::repliesTo (outcome))
    {
        const auto reply = makeNameReply (juce::SystemStats::getComputerName());
        ::sendto (socket.getRawSocketHandle(), reply.getData(), reply.getSize(), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*> (&sender), sizeof (sender));
    }
}

//==============================================================================
void UsbTransport::startBonjourAdvertisement()
{
    // Registers on a thread of its own, and waits here for the daemon's first
    // reply no longer than the bound: a hung daemon never holds the host up.
    const auto computerName = juce::SystemStats::getComputerName();
    advertisement.start (computerName.toStdString(), serviceType, (uint16_t) listenPort, advertisementReplyTimeoutMs);
}

void UsbTransport::stopBonjourAdvertisement (int timeoutMs)
{
    // Withdrawn in the background; a daemon that does not answer in time
    // gets the handle freed whenever it does.
    advertisement.withdraw (timeoutMs);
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
    sendToAllClients (meta.getData(), (int) meta.getSize());
}

} // namespace reruduz
