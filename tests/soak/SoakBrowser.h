#pragma once

// A well-behaved browser on the relay's WebSocket: gives its name and checks
// every binary message (the plug-in's audio packet, unchanged) as the UDP
// listeners check theirs. Text news is read and left alone.

#include "StreamCheck.h"
#include "WebClient.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace soak
{

class SoakBrowser
{
public:
    SoakBrowser (uint16_t relayPort, const std::string& browserName)
        : name (browserName), browser (std::make_unique<testing_support::Browser> (relayPort))
    {
        browser->say (R"({"type":"name","name":")" + name + R"("})");
        thread = std::thread ([this] { run(); });
    }

    ~SoakBrowser() { stop(); }

    /** Ends the connection from our side; the reading thread then ends. */
    void stop()
    {
        stopping = true;
        ::shutdown (testing_support::beast::get_lowest_layer (browser->ws).native_handle(), SHUT_RDWR);
        if (thread.joinable())
            thread.join();
    }

    uint64_t packetsReceived() const { return received.load(); }
    bool hasFailed() const { return failed.load(); }
    bool isConnected() const { return ! disconnected.load(); }

    /** Valid once stopped. */
    StreamCheck check;
    const std::string name;

private:
    void run()
    {
        while (! stopping)
        {
            bool binary = false;
            const auto message = browser->next (binary);
            if (browser->closed)
            {
                disconnected = true;
                if (! stopping)
                    failed = ! check.fail ("the relay closed the connection");
                return;
            }
            if (! binary)
                continue;

            const double now = std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
            if (check.check ((const uint8_t*) message.data(), message.size(), now))
                ++received;
            else
                failed = true;
        }
    }

    std::unique_ptr<testing_support::Browser> browser;
    std::atomic<bool> stopping { false }, failed { false }, disconnected { false };
    std::atomic<uint64_t> received { 0 };
    std::thread thread;
};

} // namespace soak
