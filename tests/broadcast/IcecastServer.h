#pragma once

// A real Icecast 2.4 server (Debian's icecast2) on a free loopback port, for
// the tests of the relay's source. Icecast will not run as root: it starts as
// root and changes to "nobody", as its own configuration allows.

#include "ChildProcess.h"
#include "Eventually.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace reruduz::broadcast::testing
{

class IcecastServer
{
public:
    static constexpr const char* sourcePassword = "source-secret";

    /** tlsPort, if not 0: a second port that speaks TLS only, with a
        self-signed certificate for 127.0.0.1 (certificateFile()). */
    explicit IcecastServer (uint16_t port, uint16_t tlsPort = 0) : listenPort (port)
    {
        namespace fs = std::filesystem;
        dir = fs::temp_directory_path() / ("reruduz-icecast-" + std::to_string (port));
        fs::create_directories (dir);
        fs::permissions (dir, fs::perms::all);
        std::string tls;
        if (tlsPort != 0)
        {
            const auto d = dir.string();
            const auto made = std::system (("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                            " -addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d
                                            + "/cert.pem 2>/dev/null && cat " + d + "/cert.pem " + d + "/key.pem > " + d
                                            + "/icecast.pem && chmod 644 " + d + "/icecast.pem").c_str());
            if (made == 0)
                tls = "<listen-socket><port>" + std::to_string (tlsPort) + "</port><bind-address>127.0.0.1</bind-address>"
                      "<ssl>1</ssl></listen-socket>";
        }
        std::ofstream (dir / "icecast.xml") << R"(<icecast>
  <limits><clients>400</clients><sources>4</sources><source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>65536</burst-size><queue-size>1048576</queue-size></limits>
  <authentication><source-password>)" << sourcePassword << R"(</source-password>
    <admin-user>admin</admin-user><admin-password>admin-secret</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>)" << port << R"(</port><bind-address>127.0.0.1</bind-address></listen-socket>
  )" << tls << R"(
  <fileserve>1</fileserve>
  <paths><logdir>)" << dir.string() << R"(</logdir><webroot>/usr/share/icecast2/web</webroot>
    <ssl-certificate>)" << (dir / "icecast.pem").string() << R"(</ssl-certificate>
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

    /** The TLS port's certificate, to trust. */
    std::string certificateFile() const { return (dir / "cert.pem").string(); }

    const uint16_t listenPort;

private:
    std::filesystem::path dir;
    std::unique_ptr<testing_support::ChildProcess> process;
};

} // namespace reruduz::broadcast::testing
