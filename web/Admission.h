#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace reruduz::web
{

/** Who may use the relay, checked in one place.

    - Host: every request must name the relay itself (its host name, its
      ".local" name, "localhost", one of its interface addresses, or a name
      it was told), with its port. A page on another site that makes its
      own name resolve to this machine (DNS rebinding) is refused.
    - Origin: a WebSocket opened by a browser must come from the relay's own
      page; a page on any other site that a user on the network opens could
      otherwise listen through that user's browser. Clients that are not
      browsers send no Origin and are let in.
    - Shares: no one address holds more than its share of page connections
      or of browser slots, so one peer cannot lock a room full of phones out. */
class Admission
{
public:
    struct Settings
    {
        uint16_t port = 0;
        bool https = false;
        std::vector<std::string> extraNames; // more names ("name", or "name:port") the relay answers to, behind a proxy, say
        int connectionsPerAddress = 16;      // page loads; a browser opens up to six at once
        int browsersPerAddress = 4;
    };

    explicit Admission (Settings settings);

    /** The port once bound (for a port of 0, the one the system chose). */
    void setPort (uint16_t port) { settings.port = port; }

    /** True when the Host header's value names this relay. */
    bool hostAllowed (std::string_view host);

    /** True when the Origin header's value is this relay's page (or absent). */
    bool originAllowed (std::string_view origin);

    enum class Kind
    {
        connection,
        browser
    };

    /** Takes one of the address's shares of this kind; false when it has none left. */
    bool take (const std::string& address, Kind kind);
    void giveBack (const std::string& address, Kind kind);
    int held (const std::string& address, Kind kind) const;

    /** The address list the checks use: the machine's interfaces, read again
        at most once a second when a Host is not found (addresses change). */
    static std::vector<std::string> interfaceAddresses();

private:
    bool nameAllowed (const std::string& lowerCaseName);
    int limit (Kind kind) const { return kind == Kind::browser ? settings.browsersPerAddress : settings.connectionsPerAddress; }

    Settings settings;
    std::set<std::string> names;     // lower case, without port
    std::set<std::string> hostsWithPort; // "name:port", lower case, from extraNames
    std::set<std::string> addresses; // "192.168.1.20", "[fe80::1]"
    std::chrono::steady_clock::time_point addressesReadAt;

    struct Held
    {
        int connections = 0, browsers = 0;
    };
    std::unordered_map<std::string, Held> shares;
};

} // namespace reruduz::web
