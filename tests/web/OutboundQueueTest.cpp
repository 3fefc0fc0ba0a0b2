// What waits to be sent to one browser: bounded audio, kept news.

#include "OutboundQueue.h"

#include <gtest/gtest.h>

using reruduz::web::OutboundQueue;

namespace
{
// The flag marks audio; the bytes name the kind and index, so drain shows which messages survived
// and in what order.
OutboundQueue::Message audio (int n) { return { std::make_shared<const std::string> ("a" + std::to_string (n)), true }; }
OutboundQueue::Message text (int n) { return { std::make_shared<const std::string> ("t" + std::to_string (n)), false }; }

// Pops from the front until empty and returns the bytes in send order.
std::vector<std::string> drain (OutboundQueue& queue)
{
    std::vector<std::string> sent;
    while (! queue.empty())
    {
        sent.push_back (*queue.front().bytes);
        queue.pop();
    }
    return sent;
}
} // namespace

// The first bound limits audio packets; with nothing being sent, the oldest three of six are
// dropped and counted.
TEST (OutboundQueue, DropsTheOldestWholePacketsAndCountsThem)
{
    OutboundQueue queue (3, 10);
    for (int i = 0; i < 6; ++i)
        queue.push (audio (i), false);

    EXPECT_EQ (queue.audioPackets(), 3u);
    EXPECT_EQ (queue.getDroppedAudio(), 3u);
    EXPECT_EQ (drain (queue), (std::vector<std::string> { "a3", "a4", "a5" }));
}

// The packet being sent counts against the bound of 2, so only a4 waits behind it.
TEST (OutboundQueue, NeverDropsThePacketBeingSent)
{
    OutboundQueue queue (2, 10);
    queue.push (audio (0), false); // goes out at once
    for (int i = 1; i < 5; ++i)
        queue.push (audio (i), true);

    EXPECT_EQ (*queue.front().bytes, "a0");
    EXPECT_EQ (queue.getDroppedAudio(), 3u);
    EXPECT_EQ (drain (queue), (std::vector<std::string> { "a0", "a4" }));
}

// Dropping audio does not move the news: t0 keeps its place ahead of the surviving a4 and a5.
TEST (OutboundQueue, NewsSurvivesAudioOverflowInItsPlace)
{
    OutboundQueue queue (2, 10);
    queue.push (audio (0), false);
    queue.push (text (0), false);
    for (int i = 1; i < 6; ++i)
        queue.push (audio (i), false);

    EXPECT_EQ (drain (queue), (std::vector<std::string> { "t0", "a4", "a5" }));
}

// Only the newest three news messages stay, and dropped news is not counted as dropped audio.
TEST (OutboundQueue, NewsIsBoundedToo)
{
    OutboundQueue queue (2, 3);
    for (int i = 0; i < 100; ++i)
        queue.push (text (i), false);
    EXPECT_EQ (drain (queue), (std::vector<std::string> { "t97", "t98", "t99" }));
    EXPECT_EQ (queue.getDroppedAudio(), 0u);
}

// A newer message of a kind replaces the waiting one and takes the newer place: 500 listeners
// messages leave listeners499, and state1 replaces state0 at the end.
TEST (OutboundQueue, AFloodOfOneKindOfNewsKeepsTheLatestOfEveryKind)
{
    const auto news = [] (const std::string& kind, int n) {
        return OutboundQueue::Message { std::make_shared<const std::string> (kind + std::to_string (n)), false, kind };
    };
    OutboundQueue queue (2, 8);
    queue.push (news ("stream", 0), false); // goes out at once
    queue.push (news ("state", 0), true);
    queue.push (news ("rate", 0), true);
    queue.push (news ("region", 0), true);
    for (int i = 0; i < 500; ++i)
        queue.push (news ("listeners", i), true);
    queue.push (news ("state", 1), true);

    EXPECT_EQ (drain (queue), (std::vector<std::string> { "stream0", "rate0", "region0", "listeners499", "state1" }));
}
