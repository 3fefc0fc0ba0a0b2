#pragma once

// A relay web server on an ephemeral loopback port, run on a thread of its
// own, for the tests of its behaviour on real sockets.

#include "Eventually.h"
#include "Protocol.h"
#include "WebClient.h"
#include "Broadcast.h"
#include "WebServer.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

// Asio's and Beast's templates use 0 as a null pointer in default arguments.
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"

namespace testing_support
{
/** A server on an ephemeral loopback port, run on a thread of its own. */
class ServerFixture : public ::testing::Test
{
protected:
    void startServer (reruduz::web::WebServer::Settings settings = {})
    {
        settings.bindAddress = "127.0.0.1";
        settings.port = 0;
        server = std::make_unique<reruduz::web::WebServer> (context, settings);
        if (encodedStreams != nullptr)
            server->serveEncodedStreams (*encodedStreams);
        server->onBrowsersChanged = [this] (const juce::String& name) {
            std::lock_guard<std::mutex> lock (nameLock);
            relayName = name;
            ++relayNameChanges;
        };
        std::string error;
        ASSERT_TRUE (server->start (error)) << error;
        port = server->getPort();
        thread = std::thread ([this] { context.run(); });
    }

    void TearDown() override
    {
        if (server != nullptr && ! stopped)
            EXPECT_TRUE (stopServer());
        work.reset();
        context.stop();
        if (thread.joinable())
            thread.join();
    }

    /** Stops the server; true once it says it has stopped. */
    bool stopServer()
    {
        stopped = true;
        auto done = std::make_shared<std::promise<void>>();
        net::post (context, [this, done] { server->stop ([done] { done->set_value(); }); });
        return done->get_future().wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    }

    /** Runs f on the server's thread and waits for it. */
    template <class F>
    void onServer (F&& f)
    {
        std::promise<void> done;
        net::post (context, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    juce::String getRelayName()
    {
        std::lock_guard<std::mutex> lock (nameLock);
        return relayName;
    }

    /** An audio packet with the given sequence number, stereo, as the plug-in sends it. */
    static std::shared_ptr<const std::string> packet (uint32_t sequence)
    {
        std::string bytes ((size_t) reruduz::audioPacketSize (2), '\0');
        reruduz::PacketHeader header { sequence, sequence * (uint32_t) reruduz::framesPerPacket, (uint16_t) reruduz::framesPerPacket, 2,
                              (uint8_t) (sequence == 0 ? 1 : 0) };
        reruduz::writePacketHeader (reinterpret_cast<uint8_t*> (bytes.data()), header);
        auto* samples = reinterpret_cast<float*> (bytes.data() + reruduz::packetHeaderSize);
        for (int i = 0; i < reruduz::framesPerPacket * 2; ++i)
            samples[i] = (float) sequence + (float) i / 1024.0f;
        return std::make_shared<const std::string> (std::move (bytes));
    }

    net::io_context context;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard (context);
    std::unique_ptr<reruduz::web::WebServer> server;
    reruduz::broadcast::Broadcast* encodedStreams = nullptr; // served at /live.* when set before startServer
    std::thread thread;
    uint16_t port = 0;
    bool stopped = false;
    std::mutex nameLock;
    juce::String relayName;
    std::atomic<int> relayNameChanges { 0 }; // lives as long as the server's thread
};

} // namespace testing_support
