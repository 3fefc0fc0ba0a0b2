// The hand-off from the plug-in link's thread to the web server's: bounded
// while the server's thread is held up, in order, one drain at a time.

#include "ServerHandOff.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using reruduz::web::ServerHandOff;
namespace net = boost::asio;

namespace
{
std::shared_ptr<const std::string> numbered (int n) { return std::make_shared<const std::string> (std::to_string (n)); }
} // namespace

TEST (ServerHandOff, AHeldUpServerThreadCostsABoundedQueueAndTheOldestPacketsCounted)
{
    net::io_context context;
    std::vector<std::string> delivered;
    ServerHandOff handOff (context, 100, [&] (std::shared_ptr<const std::string> p) { delivered.push_back (*p); });

    // The server's thread is held up for a second while 2000 packets and some
    // news arrive from the link's thread.
    std::promise<void> holding;
    net::post (context, [&] {
        holding.set_value();
        std::this_thread::sleep_for (std::chrono::seconds (1));
    });
    std::thread server ([&] { context.run(); });
    holding.get_future().wait();

    std::vector<std::string> newsSeen;
    for (int i = 0; i < 2000; ++i)
    {
        handOff.packet (numbered (i));
        if (i == 1950)
            handOff.news ([&] { newsSeen.push_back ("after " + delivered.back()); });
    }
    EXPECT_LE (handOff.getMostWaiting(), 100u);
    server.join(); // one drain, then nothing left to run

    EXPECT_EQ (handOff.getDroppedPackets(), 1900u);
    ASSERT_EQ (delivered.size(), 100u);
    for (size_t i = 0; i < delivered.size(); ++i)
        EXPECT_EQ (delivered[i], std::to_string (1900 + i)) << "the newest packets, in order";
    EXPECT_EQ (newsSeen, std::vector<std::string> { "after 1950" }) << "news is never dropped, and keeps its place";
}

TEST (ServerHandOff, PostsOneDrainHoweverMuchArrives)
{
    net::io_context context;
    int delivered = 0;
    ServerHandOff handOff (context, 1000, [&] (std::shared_ptr<const std::string>) { ++delivered; });
    for (int i = 0; i < 500; ++i)
        handOff.packet (numbered (i));
    EXPECT_EQ (context.poll_one(), 1u);
    EXPECT_EQ (delivered, 500);
    EXPECT_EQ (context.poll(), 0u);
}
