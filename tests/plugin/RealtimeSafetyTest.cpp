// processBlock with a listener connected, watched for allocation, locks and
// system calls on the calling thread.

#include "PluginProcessor.h"
#include "RealtimeWatch.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

using testing_support::Datagram;
using testing_support::UdpPeer;
using testing_support::watchRealtimeThread;

// Checks the watcher itself: one malloc, one free, one mutex lock and one getpid must all be seen,
// or a zero count in the later test would prove nothing.
TEST (RealtimeWatch, CatchesWhatItIsMeantToCatch)
{
    std::mutex m;
    // Called through volatile pointers: an optimized build may elide a plain
    // new/delete pair, and the self-check would then see nothing to catch.
    void* (*volatile allocate) (size_t) = std::malloc;
    void (*volatile release) (void*) = std::free;

    // The first lambda is unwatched setup and is empty here; only the second runs under the watch.
    const auto report = watchRealtimeThread ([] {}, [&] {
        release (allocate (16));
        const std::lock_guard<std::mutex> lock (m);
        syscall (SYS_getpid); });

    // At least two, since the malloc and the free are each counted.
    EXPECT_GE (report.allocations, 2);
    EXPECT_GE (report.lockCalls, 1);
    // System calls are only counted when the filter could be installed, so both expectations are
    // skipped otherwise.
    if (report.syscallFilterActive)
    {
        EXPECT_GE (report.syscalls, 1);
        EXPECT_EQ (report.firstSyscall, SYS_getpid);
    }
}

struct RealtimeCase
{
    // prepared is the block size given to prepareToPlay and block is the size actually processed,
    // so the last case passes blocks of 2048 after preparing for 64.
    int inputs, outputs, prepared, block;
};

class ProcessBlockRealtime : public ::testing::TestWithParam<RealtimeCase>
{};

TEST_P (ProcessBlockRealtime, NeverAllocatesLocksOrCallsTheSystem)
{
    const auto c = GetParam();
    ReruduzProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (c.inputs));
    layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (c.outputs));
    ASSERT_TRUE (processor.setBusesLayout (layout));
    processor.prepareToPlay (48000, c.prepared);

    // The hello and its name reply connect a listener before the watch starts, so the connection's
    // setup costs are not counted.
    UdpPeer listener;
    listener.send ("hello:watcher");
    Datagram reply;
    ASSERT_TRUE (listener.receiveMatching (reply, 2000, [] (const Datagram& d) { return d.isNameReply(); }));
    ASSERT_TRUE (processor.isConnected());

    // One buffer serves input and output, so it takes the larger channel count: {1, 2} gives 2
    // channels.
    juce::AudioBuffer<float> block (juce::jmax (c.inputs, c.outputs), c.block);
    juce::MidiBuffer midi;

    const auto report = watchRealtimeThread (
        [&] {
            // Each channel gets a ramp of i / block, running from 0 up to just below 1.
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                for (int i = 0; i < c.block; ++i)
                    block.setSample (ch, i, (float) i / (float) c.block);
            processor.processBlock (block, midi); // warm up outside the watch
        },
        [&] {
            // Enough blocks to fill and overflow the ring while the transport drains it.
            for (int i = 0; i < 400; ++i)
                processor.processBlock (block, midi);
        });

    EXPECT_EQ (report.allocations, 0);
    EXPECT_EQ (report.lockCalls, 0);
    if (report.syscallFilterActive)
        EXPECT_EQ (report.syscalls, 0) << "first system call: " << report.firstSyscall;
    else
        std::cout << "[ note ] seccomp unavailable: system calls not watched\n";

    // The listener must survive the 400 watched blocks.
    EXPECT_TRUE (processor.isConnected());
    processor.releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Layouts, ProcessBlockRealtime, ::testing::Values (
    RealtimeCase { 2, 2, 512, 512 },
    RealtimeCase { 1, 1, 256, 256 },
    RealtimeCase { 1, 2, 512, 512 },
    RealtimeCase { 2, 2, 64, 2048 }),
    [] (const auto& param)
    {
        const auto& c = param.param;
        // Names such as 2in2out_block2048 omit the prepared size, but the four cases still get
        // distinct names.
        return std::to_string (c.inputs) + "in" + std::to_string (c.outputs) + "out_block" + std::to_string (c.block);
    });
