#pragma once

// A real Icecast 2.4 server (Debian's icecast2) on a free loopback port, for
// the tests of the relay's source. Icecast will not run as root: it starts as
// root and changes to "nobody", as its own configuration allows.

#include "ChildProcess.h"
#include "Eventually.h"

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace reruduz::broadcast::testing
{

class IcecastServer
{
public:
    static constexpr const char* sourcePassword = "source-secret";

    explicit IcecastServer (uint16_t port) : listenPort (port)
    {
        namespace fs = std::filesystem;
        dir = fs::temp_directory_path() / ("reruduz-icecast-" + std::to_string (port));
        fs::create_directories (dir);
        fs::permissions (dir, fs::perms::all);
        std::ofstream (dir / "icecast.xml") << R"(<icecast>
  <limits><clients>400</clients><sources>4</sources><source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>65536</burst-size><queue-size>1048576</queue-size></limits>
  <authentication><source-password>)" << sourcePassword << R"(</source-password>
    <admin-user>admin</admin-user><admin-password>admin-secret</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>)" << port << R"(</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths><logdir>)" << dir.string() << R"(</logdir><webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
)";
        process = std::make_unique<testing_support::ChildProcess> ("/usr/bin/icecast2", juce::StringArray { "-c", (dir / "icecast.xml").string() });
    }

    ~IcecastServer()
    {
        process.reset();
        std::filesystem::remove_all (dir);
    }

    /** True once it accepts connections. */
    bool waitUntilReady()
    {
        return testing_support::eventually ([this] {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket (io);
            boost::system::error_code error;
            socket.connect ({ boost::asio::ip::make_address ("127.0.0.1"), listenPort }, error);
            return ! error;
        }, 10000, 50);
    }

    std::string errorLog() const
    {
        std::ifstream log (dir / "error.log");
        return { std::istreambuf_iterator<char> (log), {} };
    }

    const uint16_t listenPort;

private:
    std::filesystem::path dir;
    std::unique_ptr<testing_support::ChildProcess> process;
};

} // namespace reruduz::broadcast::testing
