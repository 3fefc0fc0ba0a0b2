#pragma once

// Hostile clients of the relay, one after another in a loop: junk text,
// oversized and binary junk messages, connections that never read, half HTTP
// requests, and more WebSocket connections than the relay serves.

#include "WebClient.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace soak
{

class HostileWebClient
{
public:
    using Clock = std::chrono::steady_clock;

    HostileWebClient (uint16_t relayPort, int relayMaxBrowsers, int legitimateBrowsers)
        : port (relayPort), maxBrowsers (relayMaxBrowsers), legitimate (legitimateBrowsers)
    {
        thread = std::thread ([this] { run(); });
    }

    ~HostileWebClient()
    {
        running = false;
        thread.join();
    }

    std::atomic<uint64_t> connections { 0 }, messages { 0 }, refusedFull { 0 }, failedConnections { 0 };

private:
    using WebSocket = testing_support::websocket::stream<testing_support::tcp::socket>;

    /** A peer of its own on the network, as a hostile one would be: the
        relay's shares per address keep it from the browsers' places. */
    static void fromHostileAddress (testing_support::tcp::socket& socket)
    {
        namespace net = testing_support::net;
        socket.open (testing_support::tcp::v4());
        socket.bind ({ net::ip::make_address ("127.0.0.66"), 0 });
    }

    std::unique_ptr<WebSocket> openWebSocket()
    {
        namespace net = testing_support::net;
        auto ws = std::make_unique<WebSocket> (context);
        fromHostileAddress (ws->next_layer());
        ws->next_layer().connect ({ net::ip::make_address ("127.0.0.1"), port });
        ws->handshake ("127.0.0.1:" + std::to_string (port), "/ws");
        ++connections;
        return ws;
    }

    std::unique_ptr<testing_support::tcp::socket> openTcp()
    {
        namespace net = testing_support::net;
        auto socket = std::make_unique<testing_support::tcp::socket> (context);
        fromHostileAddress (*socket);
        socket->connect ({ net::ip::make_address ("127.0.0.1"), port });
        ++connections;
        return socket;
    }

    void sendText (WebSocket& ws, const std::string& text)
    {
        ws.text (true);
        ws.write (testing_support::net::buffer (text));
        ++messages;
    }

    void sendBinary (WebSocket& ws, const std::string& bytes)
    {
        ws.binary (true);
        ws.write (testing_support::net::buffer (bytes));
        ++messages;
    }

    std::string noise (size_t size)
    {
        std::string s (size, '\0');
        for (auto& c : s)
            c = (char) random();
        return s;
    }

    void act (int step)
    {
        switch (step % 6)
        {
            case 0: // junk text, then gone without a close frame
                sendText (*openWebSocket(), "{\"type\":\"name\",\"name\":" + noise (40));
                break;
            case 1: // a message over the relay's inbound limit
                sendText (*openWebSocket(), std::string (4096, 'x'));
                break;
            case 2: // binary junk
                sendBinary (*openWebSocket(), noise (300));
                break;
            case 3: // a connection that never reads, held for a while
                stalled.push_back ({ openWebSocket(), Clock::now() });
                break;
            case 4: // half an HTTP request, held for a while
            {
                auto socket = openTcp();
                const std::string half = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\nX-Half: ";
                testing_support::net::write (*socket, testing_support::net::buffer (half));
                ++messages;
                halfRequests.push_back ({ std::move (socket), Clock::now() });
                break;
            }
            case 5: // more browsers than the relay serves: the surplus is told "full"
            default:
            {
                std::vector<std::unique_ptr<WebSocket>> crowd;
                for (int i = 0; i < maxBrowsers - legitimate + 2; ++i)
                    crowd.push_back (openWebSocket());
                for (auto& ws : crowd)
                {
                    testing_support::beast::flat_buffer buffer;
                    ws->read (buffer);
                    if (testing_support::beast::buffers_to_string (buffer.data()).find ("\"full\"") != std::string::npos)
                        ++refusedFull;
                }
                break;
            }
        }
    }

    template <typename Held>
    static void releaseOld (std::deque<std::pair<Held, Clock::time_point>>& held, std::chrono::seconds age, size_t most)
    {
        while (! held.empty() && (held.size() > most || Clock::now() - held.front().second > age))
            held.pop_front();
    }

    void run()
    {
        for (int step = 0; running; ++step)
        {
            try
            {
                act (step);
            }
            catch (const std::exception&)
            {
                ++failedConnections; // the relay closed or refused it: its right
            }
            releaseOld (stalled, std::chrono::seconds (8), 2);
            releaseOld (halfRequests, std::chrono::seconds (2), 4);
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    }

    testing_support::net::io_context context;
    const uint16_t port;
    const int maxBrowsers, legitimate;
    std::mt19937 random { 11 };
    std::deque<std::pair<std::unique_ptr<WebSocket>, Clock::time_point>> stalled;
    std::deque<std::pair<std::unique_ptr<testing_support::tcp::socket>, Clock::time_point>> halfRequests;
    std::atomic<bool> running { true };
    std::thread thread;
};

} // namespace soak
