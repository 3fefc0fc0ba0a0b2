/*
 * Finds plug-ins announced over DNS-SD and turns one into an address to connect to. browseServices
 * collects service names, and resolveService turns a name into a host target and port, then asks
 * the same daemon for the host's A record, with lookUpIPv4 as the fallback. Each step opens a
 * DNSServiceRef and lets processUntil feed the daemon's replies to a callback. That callback
 * writes into a state struct on the caller's stack through the context pointer. The ref is
 * deallocated before that state goes out of scope.
 */
#include "Discovery.h"

#include "Protocol.h"

#include <dns_sd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace reruduz::listen
{

namespace
{
juce::String describeError (DNSServiceErrorType error)
{
    // Avahi's layer answers "unknown" when its daemon (or the bus) is not there.
    if (error == kDNSServiceErr_Unknown || error == kDNSServiceErr_NotInitialized)
        return "DNS-SD is not available (is avahi-daemon running?); use --host ADDRESS to skip discovery";

    return "DNS-SD error " + juce::String ((int) error);
}

/** Feeds the daemon's replies to the callbacks until done() or the deadline. */
template <typename Done>
bool processUntil (DNSServiceRef ref, double timeoutSeconds, Done done)
{
    // Polls in slices of at most 100 ms, so done() and the deadline are checked again even when no
    // reply comes. For example, with 250.4 ms left, poll waits min(100, 251) = 100 ms. Returns
    // true only once done() holds.
    const int fd = DNSServiceRefSockFD (ref);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutSeconds * 1000.0;

    while (! done())
    {
        const auto left = deadline - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return false;

        pollfd wait { fd, POLLIN, 0 };
        const int ready = ::poll (&wait, 1, juce::jmin (100, (int) std::ceil (left)));

        // EINTR only means a signal cut the wait short, so the loop tries again.
        if (ready < 0 && errno != EINTR)
            return false;

        if (ready > 0 && DNSServiceProcessResult (ref) != kDNSServiceErr_NoError)
            return false;
    }

    return true;
}

void quietAvahi()
{
    // The last argument 0 keeps any value the user already set.
    setenv ("AVAHI_COMPAT_NOWARN", "1", 0);
}

struct ResolveState
{
    bool done = false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    juce::String host;
    int port = 0;
};

void DNSSD_API onResolve (DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                          const char*, const char* hostTarget, uint16_t portInNetworkOrder,
                          uint16_t, const unsigned char*, void* context)
{
    auto& state = *static_cast<ResolveState*> (context);
    state.done = true;
    state.error = error;
    // The error is kept beside the host, so resolveService can refuse a reply that reported one.
    state.host = juce::String::fromUTF8 (hostTarget);
    state.port = ntohs (portInNetworkOrder);
}

struct AddressState
{
    bool done = false;
    juce::String address;
};

void DNSSD_API onAddress (DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
                          uint16_t type, uint16_t, uint16_t length, const void* data, uint32_t, void* context)
{
    auto& state = *static_cast<AddressState*> (context);
    // A failed reply or a record that is not a 4-byte IPv4 address leaves done false, and the wait
    // goes on until a usable answer arrives or the deadline passes.
    if (error != kDNSServiceErr_NoError || type != kDNSServiceType_A || length != 4)
        return;

    char text[INET_ADDRSTRLEN] {};
    inet_ntop (AF_INET, data, text, sizeof (text));
    state.address = text;
    state.done = true;
}
} // namespace


bool browseServices (double timeoutSeconds, const juce::String& wantedName,
                     std::vector<juce::String>& names, juce::String& error)
{
    quietAvahi();
    juce::StringArray found;
    struct State
    {
        juce::StringArray* names;
        juce::String wanted;
        bool foundWanted = false;
    } state { &found, wantedName };

    DNSServiceRef ref = nullptr;
    const auto callback = [] (DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                              const char* name, const char*, const char*, void* context) {
        auto& s = *static_cast<State*> (context);
        // Only additions are kept: a service removed during the browse stays in the list.
        if (err != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0)
            return;
        const auto service = juce::String::fromUTF8 (name);
        // A name announced more than once, such as on several interfaces, is listed once.
        s.names->addIfNotAlreadyThere (service);
        s.foundWanted = s.foundWanted || service == s.wanted;
    };

    const auto result = DNSServiceBrowse (&ref, 0, 0, serviceType, nullptr, callback, &state);
    if (result != kDNSServiceErr_NoError || ref == nullptr)
    {
        error = describeError (result);
        return false;
    }

    // Without a wanted name, stop a moment after the first answer: answers
    // from the other plug-ins on the network come in within it.
    double firstFoundAt = 0;
    // The result is ignored, so a timeout or a daemon error still returns true with whatever was
    // found. Without a wanted name, firstFoundAt is set once: a first answer at 3200 ms ends the
    // browse at the first check after 4200 ms.
    processUntil (ref, timeoutSeconds, [&] {
        if (state.foundWanted)
            return true;
        if (wantedName.isEmpty() && ! found.isEmpty() && firstFoundAt == 0)
            firstFoundAt = juce::Time::getMillisecondCounterHiRes();
        return firstFoundAt > 0 && juce::Time::getMillisecondCounterHiRes() - firstFoundAt > 1000.0;
    });
    DNSServiceRefDeallocate (ref);

    names.assign (found.begin(), found.end());
    return true;
}

bool resolveService (const juce::String& name, double timeoutSeconds, FoundService& found, juce::String& error)
{
    quietAvahi();
    ResolveState resolved;
    DNSServiceRef ref = nullptr;

    auto result = DNSServiceResolve (&ref, 0, 0, name.toRawUTF8(), serviceType, "local", onResolve, &resolved);
    if (result != kDNSServiceErr_NoError || ref == nullptr)
    {
        error = describeError (result);
        return false;
    }

    // Whether this succeeded is judged from resolved.done below, not from the return value.
    processUntil (ref, timeoutSeconds, [&] { return resolved.done; });
    DNSServiceRefDeallocate (ref);

    if (! resolved.done || resolved.error != kDNSServiceErr_NoError)
    {
        error = "could not resolve the service \"" + name + "\"";
        return false;
    }

    found.name = name;
    found.hostTarget = resolved.host;
    found.port = resolved.port;

    // The host's IPv4 address, from the same daemon; the system resolver as a fallback.
    AddressState address;
    ref = nullptr;
    result = DNSServiceQueryRecord (&ref, 0, 0, resolved.host.toRawUTF8(), kDNSServiceType_A, kDNSServiceClass_IN,
                                    onAddress, &address);
    if (result == kDNSServiceErr_NoError && ref != nullptr)
    {
        processUntil (ref, timeoutSeconds, [&] { return address.done; });
        DNSServiceRefDeallocate (ref);
    }

    // The host target usually ends in a dot, as in "studio.local."; the dot is trimmed before
    // getaddrinfo is called.
    found.address = address.done ? address.address : lookUpIPv4 (resolved.host.trimCharactersAtEnd ("."));

    if (found.address.isEmpty())
    {
        error = "found \"" + name + "\" on " + resolved.host + " but could not find its IPv4 address";
        return false;
    }

    return true;
}

juce::String lookUpIPv4 (const juce::String& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* info = nullptr;

    // Only the first address returned is used.
    if (getaddrinfo (host.toRawUTF8(), nullptr, &hints, &info) != 0 || info == nullptr)
        return {};

    char text[INET_ADDRSTRLEN] {};
    // The AF_INET hint makes the result a sockaddr_in.
    inet_ntop (AF_INET, &reinterpret_cast<sockaddr_in*> (info->ai_addr)->sin_addr, text, sizeof (text));
    freeaddrinfo (info);
    return text;
}

} // namespace reruduz::listen
