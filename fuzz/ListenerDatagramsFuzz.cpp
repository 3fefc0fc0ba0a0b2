// Datagrams as a listener receives them, in sequences: classification, the
// texts, and the stream statistics that follow sequence numbers (jumps,
// wraps, restarts, channel changes) across the whole sequence.

#include "FuzzInput.h"
#include "Protocol.h"
#include "StreamStats.h"

using namespace reruduz;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    listen::StreamStats stats;
    FuzzInput input (data, size);
    double arrival = 0;

    while (! input.empty())
    {
        arrival += input.byte() / 1000.0; // up to a quarter second between datagrams
        const auto datagram = input.datagram();
        const auto* bytes = datagram.data();
        const int length = (int) datagram.size();

        const auto kind = classifyDatagram (bytes, length);
        switch (kind)
        {
            case DatagramKind::nameReply:
            case DatagramKind::meta:
                datagramText (bytes, length, kind);
                break;
            case DatagramKind::audio:
            {
                const auto result = stats.addAudioPacket (readPacketHeader (bytes), arrival);
                if (result.verdict == listen::StreamStats::Verdict::afterGap && result.missingPackets == 0)
                    __builtin_trap(); // a gap of nothing
                break;
            }
            case DatagramKind::ping:
            case DatagramKind::other:
                break;
        }
    }

    if (stats.received < 0 || stats.lost < 0 || stats.getRate() < 0)
        __builtin_trap();
    return 0;
}
