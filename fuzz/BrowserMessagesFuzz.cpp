// What browsers send the relay, in sequences: each message as the relay reads
// it, the names it keeps, and the listener name made of them, which must
// always fit in a hello datagram.

#include "BrowserMessages.h"
#include "BrowserNames.h"
#include "FuzzInput.h"
#include "Protocol.h"

using namespace reruduz;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzInput input (data, size);
    std::vector<juce::String> names;
    const int nameBytes = maxControlDatagramSize - helloPrefixLength;

    while (! input.empty() && names.size() < 64)
    {
        const auto message = input.text();
        const auto request = web::parseBrowserMessage (message);
        if (request.kind == web::BrowserRequest::Kind::setName)
        {
            if (request.name.length() > web::maxBrowserNameLength || request.name != request.name.trim())
                __builtin_trap();
            names.push_back (request.name);
        }
        else
        {
            names.push_back (web::cleanBrowserName (juce::String::fromUTF8 (message.data(), (int) message.size())));
        }

        const auto described = web::describeBrowsers (names, nameBytes);
        if ((int) described.getNumBytesAsUTF8() > nameBytes)
            __builtin_trap();
    }
    return 0;
}
