// Datagrams as the plug-in receives them from anyone on the network, with a
// sender address and port each: what it makes of them (register, leave,
// ignore) and the name it would show.

#include "FuzzInput.h"
#include "ListenerName.h"
#include "Protocol.h"

using namespace reruduz;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzInput input (data, size);
    while (! input.empty())
    {
        const juce::String address = "127.0.0." + juce::String (input.byte());
        const int port = (input.byte() << 8) | input.byte();
        const auto datagram = input.datagram();
        const int length = juce::jmin ((int) datagram.size(), maxControlDatagramSize);

        const auto action = parseInboundDatagram (datagram.data(), length, address, port);
        // A name is the text after "hello:" (at most one character per byte read) or the sender's
        // address, on one line, with nothing in it that could hide or reorder the names beside it.
        if (action.name.length() > juce::jmax (length, address.length())
            || (action.kind != InboundAction::Kind::registerClient && action.name.isNotEmpty()))
            __builtin_trap();
        for (auto p = action.name.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (isControlCharacter (c) || isFormatCharacter (c))
                __builtin_trap();
        }
    }
    return 0;
}
