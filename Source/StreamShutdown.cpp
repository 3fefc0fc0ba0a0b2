#include "StreamShutdown.h"

#include "KeepModuleLoaded.h"

#include <thread>

namespace reruduz
{

void stopAndRelease (std::unique_ptr<UsbTransport>& transport, std::unique_ptr<AudioRingBuffer>& ring)
{
    if (transport != nullptr)
        transport->stopStreaming();

    if (transport == nullptr || transport->hasStopped())
    {
        transport.reset(); // the transport goes first: its thread is the ring's only reader
        ring.reset();
        return;
    }

    auto* stuckTransport = transport.release();
    auto* itsRing = ring.release();

    try
    {
        keepThisModuleLoaded();
        std::thread ([stuckTransport, itsRing] {
            stuckTransport->waitForThreadToExit (-1);
            delete stuckTransport;
            delete itsRing;
        }).detach();
    }
    catch (...)
    {
        // No thread to wait with: leaking both is the only safe outcome.
    }
}

} // namespace reruduz
