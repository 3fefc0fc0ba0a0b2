/*
 * Decides which Host and Origin headers a request may carry, and counts what each client address
 * holds. The constructor gathers the names the machine answers to, the extra names from settings
 * (with or without a port) and the interface addresses. hostAllowed splits a header into name and
 * port and checks both. When a name is unknown, it rereads the interface addresses at most once a
 * second. originAllowed strips the scheme from an Origin and passes the rest to hostAllowed. take
 * and giveBack keep per-address counts of browsers and connections against limit(), and drop an
 * entry once both counts are zero.
 */
#include "Admission.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace reruduz::web
{
namespace
{
// Each char goes through unsigned char, so tolower never gets a negative value for bytes above
// 127.
std::string lowerCase (std::string_view text)
{
    std::string lower (text);
    std::transform (lower.begin(), lower.end(), lower.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return lower;
}

std::string thisHostName()
{
    char name[256] = {};
    // On failure the result is "", so the constructor adds no machine names. The size - 1 leaves a
    // terminating zero.
    if (gethostname (name, sizeof (name) - 1) != 0)
        return {};
    return lowerCase (name);
}

/** Splits "name:port", "[v6]:port" or a bare name; false when malformed. */
bool splitHostAndPort (std::string_view text, std::string& name, int& port)
{
    // A port of -1 means none was given, which is different from an explicit ":0".
    port = -1;
    std::string_view rest;
    if (! text.empty() && text.front() == '[')
    {
        const auto close = text.find (']');
        if (close == std::string_view::npos)
            return false;
        // A bracketed IPv6 host keeps its brackets, matching the "[...]" form stored by
        // interfaceAddresses.
        name = lowerCase (text.substr (0, close + 1));
        rest = text.substr (close + 1);
    }
    else
    {
        // Without brackets the first colon splits the text: "studio:8080" gives "studio" and
        // ":8080". With no colon, substr takes the whole text and rest stays empty.
        const auto colon = text.find (':');
        name = lowerCase (text.substr (0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr (colon);
    }

    if (! name.empty() && name.back() == '.') // "studio.local." names the same host
        name.pop_back();
    if (name.empty())
        return false;
    if (rest.empty())
        return true;
    // rest must be a colon followed by 1 to 5 characters, so ":" alone or ":123456" is refused.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
        return false;

    port = 0;
    for (const char c : rest.substr (1))
    {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + (c - '0');
    }
    // "studio:99999" passes the digit loop but fails here.
    return port <= 65535;
}
} // namespace

Admission::Admission (Settings s) : settings (std::move (s))
{
    names.insert ("localhost");
    if (const auto host = thisHostName(); ! host.empty())
    {
        // For "studio.lan" this adds "studio.lan", "studio" and "studio.local". With a dotless
        // name, firstLabel equals host and the set ignores the duplicate.
        const auto firstLabel = host.substr (0, host.find ('.'));
        names.insert (host);
        names.insert (firstLabel);
        names.insert (firstLabel + ".local");
    }
    // "name" answers at the relay's own port; "name:port" at that port only
    // (a proxy that forwards another port and keeps the browser's Host).
    for (const auto& extra : settings.extraNames)
    {
        std::string name;
        int port = -1;
        // Only an entry with an explicit port goes into hostsWithPort. An entry with no port, or
        // one that fails to split, is stored whole in names.
        if (splitHostAndPort (lowerCase (extra), name, port) && port >= 0)
            hostsWithPort.insert (name + ":" + std::to_string (port));
        else
            names.insert (lowerCase (extra));
    }

    const auto found = interfaceAddresses();
    addresses.insert (found.begin(), found.end());
    // The timestamp makes nameAllowed wait a second before it reads the interfaces again.
    addressesReadAt = std::chrono::steady_clock::now();
}

std::vector<std::string> Admission::interfaceAddresses()
{
    // Loopback in both forms is always included, even when getifaddrs fails.
    std::vector<std::string> found { "127.0.0.1", "[::1]" };
    ifaddrs* list = nullptr;
    if (getifaddrs (&list) != 0)
        return found;

    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET)
        {
            const auto* v4 = reinterpret_cast<const sockaddr_in*> (entry->ifa_addr);
            if (inet_ntop (AF_INET, &v4->sin_addr, text, sizeof (text)) != nullptr)
                found.emplace_back (text);
        }
        else if (entry->ifa_addr->sa_family == AF_INET6)
        {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*> (entry->ifa_addr);
            if (inet_ntop (AF_INET6, &v6->sin6_addr, text, sizeof (text)) != nullptr)
                found.push_back ("[" + lowerCase (text) + "]");
        }
    }
    freeifaddrs (list);
    return found;
}

bool Admission::nameAllowed (const std::string& name)
{
    // Addresses are only ever added, so one the machine has since lost stays allowed.
    if (names.count (name) > 0 || addresses.count (name) > 0)
        return true;

    // An address the machine took since (a new Wi-Fi network, say).
    const auto now = std::chrono::steady_clock::now();
    // A miss within a second of the last read is answered from the cache. Repeated unknown names
    // thus cause at most one interface scan per second.
    if (now - addressesReadAt < std::chrono::seconds (1))
        return false;
    addressesReadAt = now;
    const auto found = interfaceAddresses();
    addresses.insert (found.begin(), found.end());
    return addresses.count (name) > 0;
}

bool Admission::hostAllowed (std::string_view host)
{
    std::string name;
    int port = -1;
    if (! splitHostAndPort (host, name, port))
        return false;
    // A "name:port" entry matches only when the header gives that same port explicitly.
    if (port >= 0 && hostsWithPort.count (name + ":" + std::to_string (port)) > 0)
        return true;

    // Browsers leave out the scheme's own port.
    const int defaultPort = settings.https ? 443 : 80;
    // No port in the header means the scheme's default, which is accepted only if the relay
    // listens on it. Over http on 17395, a bare "studio" is refused, while "studio:17395" goes on
    // to the name check.
    if (port < 0 ? settings.port != defaultPort : port != settings.port)
        return false;
    return nameAllowed (name);
}

bool Admission::originAllowed (std::string_view origin)
{
    // A request that carries no Origin header passes this check.
    if (origin.empty())
        return true;

    const std::string_view scheme = settings.https ? "https://" : "http://";
    if (origin.substr (0, scheme.size()) != scheme)
        return false;
    const auto rest = origin.substr (scheme.size());
    if (rest.find ('/') != std::string_view::npos)
        return false;
    return hostAllowed (rest);
}

bool Admission::take (const std::string& address, Kind kind)
{
    // operator[] creates an entry on first sight. On refusal it is erased again if both counts are
    // zero, so a refused address leaves no entry behind.
    auto& held = shares[address];
    auto& count = kind == Kind::browser ? held.browsers : held.connections;
    if (count >= limit (kind))
    {
        if (held.connections == 0 && held.browsers == 0)
            shares.erase (address);
        return false;
    }
    ++count;
    return true;
}

void Admission::giveBack (const std::string& address, Kind kind)
{
    const auto found = shares.find (address);
    if (found == shares.end())
        return;
    auto& count = kind == Kind::browser ? found->second.browsers : found->second.connections;
    // std::max keeps an extra giveBack from pushing a count below zero.
    count = std::max (0, count - 1);
    if (found->second.connections == 0 && found->second.browsers == 0)
        shares.erase (found);
}

int Admission::held (const std::string& address, Kind kind) const
{
    const auto found = shares.find (address);
    if (found == shares.end())
        return 0;
    return kind == Kind::browser ? found->second.browsers : found->second.connections;
}

} // namespace reruduz::web
