// The processor in-process: fixed answers, preparation and release, and what
// the tap puts into the ring, seen by a real listener on loopback.

#include "PluginProcessor.h"
#include "ChildProcess.h"
#include "Eventually.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

using testing_support::Datagram;
using testing_support::UdpPeer;
using testing_support::eventually;

namespace
{
// Each sample is base + channel × 100000 + frame index, so each channel and frame gets its own
// value: with base 0.5, channel 1 frame 3 holds 100003.5. A swapped channel, a dropped frame or a
// reordering then shows in an exact comparison.
juce::AudioBuffer<float> makeBlock (int channels, int frames, float base)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, base + (float) (c * 100000 + i));
    return b;
}

// Bit-for-bit equality per channel after a shape check; memcmp rather than float comparison, so
// even a zero of the other sign counts as a difference.
bool sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

// True only when the hello was answered and the processor itself reports a connection.
bool registerListener (UdpPeer& peer, ReruduzProcessor& p)
{
    return testing_support::registerWith (peer, "hello:test") && p.isConnected();
}

/** Collects the samples of every audio packet that arrives within timeoutMs. */
std::vector<float> receiveSamples (UdpPeer& peer, size_t wanted, int timeoutMs = 2000)
{
    std::vector<float> samples;
    Datagram d;
    // Each audio packet adds (size − header) / 4 floats; the loop stops once wanted is reached or
    // no audio packet arrives within timeoutMs, so the result can overshoot wanted by part of a
    // packet or fall short of it.
    while (samples.size() < wanted && peer.receiveMatching (d, timeoutMs, [] (const Datagram& x) { return x.isAudio(); }))
    {
        const auto* first = reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize);
        samples.insert (samples.end(), first, first + (d.bytes.size() - reruduz::packetHeaderSize) / sizeof (float));
    }
    return samples;
}

// On failure ASSERT_TRUE ends only this helper; the caller goes on with whatever layout the
// processor kept.
void setLayout (ReruduzProcessor& p, const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    ASSERT_TRUE (p.setBusesLayout (layout));
}
} // namespace

TEST (Processor, FixedAnswersToTheHost)
{
    ReruduzProcessor p;
    EXPECT_EQ (p.getName(), "Zuradero Dozo");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_EQ (p.getNumPrograms(), 1);
    // Program 3 does not exist; the current program stays 0, and names stay empty whatever index
    // or rename is given.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getProgramName (7), "");
    p.changeProgramName (0, "x");
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_TRUE (p.getParameters().isEmpty());
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());

    juce::MemoryBlock state;
    p.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);
    // Restoring junk, or a null and empty state, must be accepted without effect, since the
    // processor saves nothing.
    const char junk[] = "junk";
    p.setStateInformation (junk, 4);
    p.setStateInformation (nullptr, 0);

    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
}

TEST (Processor, UnpreparedPassesAudioAndAnswersNotInitialized)
{
    ReruduzProcessor p;
    EXPECT_FALSE (p.isConnected());
    EXPECT_EQ (p.getClientInfo(), "Not initialized");

    // Before prepareToPlay there is no transport, yet the audio must still pass untouched.
    auto block = makeBlock (2, 256, 0.5f);
    const auto original = block;
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original));

    // Preparing alone turns the status from 'Not initialized' into 'No clients connected';
    // releasing turns it back.
    p.prepareToPlay (48000, 256);
    EXPECT_EQ (p.getClientInfo(), "No clients connected");
    p.releaseResources();
    EXPECT_FALSE (p.isConnected());
    EXPECT_EQ (p.getClientInfo(), "Not initialized");
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original));
    p.releaseResources(); // twice is harmless
}

// One layout case: bus widths, the channel count of the buffer actually passed, the prepared and
// actual block lengths, and how many channels the listener should get.
struct TapCase
{
    const char* label;
    int inputs, outputs;
    int blockChannels; // channels of the block the host passes
    int preparedFrames, blockFrames;
    int streamedChannels; // 0: nothing is tapped
};

class ProcessorTap : public ::testing::TestWithParam<TapCase>
{};

TEST_P (ProcessorTap, StreamsTheInputChannelsAndPassesAudioUnchanged)
{
    const auto c = GetParam();
    ReruduzProcessor p;
    setLayout (p, juce::AudioChannelSet::canonicalChannelSet (c.inputs), juce::AudioChannelSet::canonicalChannelSet (c.outputs));
    p.prepareToPlay (48000, c.preparedFrames);

    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, p)) << c.label;

    // 8 blocks; the ring (8191 samples) holds them all, so nothing is dropped.
    const int numBlocks = juce::jmin (8, 8000 / juce::jmax (1, c.blockFrames * juce::jmax (1, c.streamedChannels)));
    std::vector<float> expected;
    juce::MidiBuffer midi;
    for (int b = 0; b < numBlocks; ++b)
    {
        auto block = makeBlock (c.blockChannels, c.blockFrames, (float) (b * 10000));
        const auto original = block;
        p.processBlock (block, midi);
        ASSERT_TRUE (sameAudio (block, original)) << c.label << ": audio must pass unchanged";

        // The listener gets frames interleaved: every streamed channel of frame 0, then of frame
        // 1, and so on.
        for (int i = 0; i < c.blockFrames; ++i)
            for (int ch = 0; ch < c.streamedChannels; ++ch)
                expected.push_back (original.getSample (ch, i));
    }

    // Only whole 128-frame packets are sent and a remainder stays in the ring: 8 stereo blocks of
    // 333 frames are 5328 samples, and 5328 % 256 = 208 leaves 5120.
    const size_t whole = expected.size() - expected.size() % (size_t) (128 * juce::jmax (1, c.streamedChannels));
    // With nothing expected, a short wait is enough to show that nothing came.
    const auto received = receiveSamples (peer, whole, c.streamedChannels == 0 ? 300 : 2000);
    if (c.streamedChannels == 0)
    {
        EXPECT_TRUE (received.empty()) << c.label;
        return;
    }
    ASSERT_EQ (received.size(), whole) << c.label;
    EXPECT_EQ (std::memcmp (received.data(), expected.data(), whole * sizeof (float)), 0) << c.label;
    p.releaseResources();
}

// The untapped cases have six, three and 256 input channels; the last passes a 256-channel buffer
// to a two-output layout.
INSTANTIATE_TEST_SUITE_P (Layouts, ProcessorTap, ::testing::Values (
    TapCase { "stereo", 2, 2, 2, 512, 512, 2 },
    TapCase { "mono", 1, 1, 1, 256, 256, 1 },
    TapCase { "1 in 2 out", 1, 2, 2, 512, 512, 1 },
    TapCase { "2 in 1 out", 2, 1, 2, 512, 512, 2 },
    TapCase { "block longer than prepared", 2, 2, 2, 32, 1000, 2 },
    TapCase { "tiny preparation", 2, 2, 2, 1, 333, 2 },
    TapCase { "surround is not tapped", 6, 6, 6, 256, 256, 0 },
    TapCase { "three inputs are not tapped", 3, 3, 3, 256, 256, 0 },
    TapCase { "256 inputs are not tapped", 256, 2, 256, 256, 256, 0 }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

TEST (Processor, OverflowStoresWholeFramesOnly)
{
    // Faster than real time with a listener (an offline bounce): the ring
    // overflows. Whatever arrives must still be stereo frames in order.
    ReruduzProcessor p;
    // 333-frame blocks never line up with the 128-frame packet, so packet boundaries fall inside
    // blocks.
    p.prepareToPlay (48000, 333);
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, p));

    juce::MidiBuffer midi;
    for (int b = 0; b < 200; ++b)
    {
        juce::AudioBuffer<float> block (2, 333);
        for (int i = 0; i < 333; ++i)
        {
            // Frame numbers stay below 2^24, so each is exact as a float and the twin check below
            // is exact too.
            const float frame = (float) (b * 333 + i);
            block.setSample (0, i, frame);         // left: frame number
            block.setSample (1, i, -frame - 1.0f); // right: its negative twin
        }
        p.processBlock (block, midi);
    }

    // A wanted count no run reaches, so this reads until 500 ms pass without an audio packet.
    const auto received = receiveSamples (peer, 1u << 30, 500);
    ASSERT_FALSE (received.empty());
    // An odd count would mean half a frame was stored.
    ASSERT_EQ (received.size() % 2, 0u);
    float previous = -1.0f;
    for (size_t i = 0; i < received.size(); i += 2)
    {
        // Right must equal −left − 1, so a frame split across the overflow or a swapped pair fails
        // here; strictly rising left values rule out reordering and repeats.
        ASSERT_EQ (received[i + 1], -received[i] - 1.0f) << "left and right swapped at frame " << i / 2;
        ASSERT_GT (received[i], previous) << "frames out of order";
        previous = received[i];
    }

    // Back to real time: the ring keeps fewer than a packet's frames from the
    // burst, so every further 128-frame block sends exactly one packet, its
    // frames whole and in order after the burst's.
    for (int b = 0; b < 20; ++b)
    {
        juce::AudioBuffer<float> block (2, 128);
        for (int i = 0; i < 128; ++i)
        {
            const float frame = (float) (200 * 333 + b * 128 + i);
            block.setSample (0, i, frame);
            block.setSample (1, i, -frame - 1.0f);
        }
        p.processBlock (block, midi);

        // 256 samples are one packet of 128 stereo frames.
        const auto packet = receiveSamples (peer, 256);
        ASSERT_EQ (packet.size(), 256u) << "block " << b << " after the overflow sent no packet";
        for (size_t i = 0; i < packet.size(); i += 2)
        {
            ASSERT_EQ (packet[i + 1], -packet[i] - 1.0f) << "left and right swapped after the overflow, block " << b;
            ASSERT_GT (packet[i], previous) << "frames out of order after the overflow, block " << b;
            previous = packet[i];
        }
    }
    // The last block, b = 19, starts at frame 66600 + 2432 = 69032, so the newest frame seen must
    // be at least that.
    EXPECT_GE (previous, (float) (200 * 333 + 19 * 128)) << "the latest block never reached the listener";
}

TEST (Processor, EveryPreparationStartsAFreshStream)
{
    ReruduzProcessor p;
    p.prepareToPlay (44100, 128);
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, p));
    juce::MidiBuffer midi;
    auto leftover = makeBlock (2, 100, 1.0f); // fewer than a packet: stays in the old ring
    p.processBlock (leftover, midi);

    p.prepareToPlay (96000, 128); // again, without a release
    EXPECT_FALSE (p.isConnected()) << "listeners are not carried over";
    ASSERT_TRUE (registerListener (peer, p));

    auto block = makeBlock (2, 128, 5.0f);
    p.processBlock (block, midi);
    Datagram d;
    // Control datagrams such as the hello reply are skipped; the first other datagram is examined.
    ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return ! x.isControl(); }));
    const auto header = reruduz::readPacketHeader (d.bytes.data());
    EXPECT_EQ (header.sequenceNumber, 0u);
    EXPECT_EQ (header.isFirstPacket, 1);
    // makeBlock with base 5 puts 5.0 first; a sample of the 100 old frames, built from base 1.0,
    // would show here instead.
    EXPECT_EQ (reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize)[0], block.getSample (0, 0))
        << "samples of the old ring are never sent";
}

TEST (Processor, NoInputChannelsBuildsNoTransport)
{
    ReruduzProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    // A disabled input bus gives zero input channels; the processor then builds no transport, so
    // the port stays closed and the status reads as if unprepared.
    layout.inputBuses.add (juce::AudioChannelSet::disabled());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (p.setBusesLayout (layout));
    p.prepareToPlay (48000, 256);

    EXPECT_FALSE (p.isConnected());
    EXPECT_EQ (p.getClientInfo(), "Not initialized");

    UdpPeer peer;
    peer.send ("hello:x");
    Datagram d;
    EXPECT_FALSE (peer.receive (d, 300)) << "nothing listens on the port";

    auto block = makeBlock (2, 256, 3.0f);
    const auto original = block;
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original));
}

TEST (Processor, MoreThan255InputsAreLimited)
{
    ReruduzProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (300));
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    // The framework may refuse a 300-channel bus, and then there is nothing to check.
    if (! p.setBusesLayout (layout))
        GTEST_SKIP() << "framework refuses 300 channels";

    p.prepareToPlay (48000, 64);
    EXPECT_EQ (p.getClientInfo(), "No clients connected") << "a transport limited to 255 channels runs";
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, p));

    // The transport runs with 300 input channels in the layout, but only one- and two-channel
    // blocks are tapped, so this block must pass unchanged and send nothing.
    auto block = makeBlock (300, 64, 1.0f);
    const auto original = block;
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original));
    Datagram d;
    EXPECT_FALSE (peer.receiveMatching (d, 300, [] (const Datagram& x) { return ! x.isControl(); }))
        << "blocks of more than two channels are not tapped";
}

//==============================================================================
// Faults of the host's threads: a stuck network thread, a second instance.
namespace
{
using Clock = std::chrono::steady_clock;

long millisecondsSince (Clock::time_point start)
{
    return (long) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

/** Thread ids of this process's threads with the given name. */
std::vector<pid_t> threadsNamed (const juce::String& name)
{
    // On Linux each thread has a directory under /proc/self/task named by its id, whose comm file
    // holds the thread's name.
    std::vector<pid_t> ids;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (task.getChildFile ("comm").loadFileAsString().trim() == name)
            ids.push_back ((pid_t) task.getFileName().getIntValue());
    return ids;
}

// Longer than the 2500 ms that the release and destructor tests allow, so a call that waited for
// the stuck thread would fail them.
constexpr int stallMs = 3500;

/** Holds the thread it is delivered to for stallMs, wherever that thread is:
    as a pass would that blocks on a stalled network file system. */
void stallThisThread (int)
{
    // nanosleep writes the time left into stall when a signal interrupts it, so the loop resumes
    // and the thread is held for the full 3.5 s.
    timespec stall { stallMs / 1000, (stallMs % 1000) * 1000000L };
    while (nanosleep (&stall, &stall) != 0) {}
}

bool stallThread (pid_t thread)
{
    struct sigaction action
    {};
    action.sa_handler = stallThisThread;
    sigemptyset (&action.sa_mask);
    // The handler is installed for the whole process, then tgkill sends SIGUSR2 to the one thread
    // id, so the handler runs on that thread and holds it there. False if either call fails.
    return sigaction (SIGUSR2, &action, nullptr) == 0 && syscall (SYS_tgkill, getpid(), thread, SIGUSR2) == 0;
}

bool portIsFree()
{
    // Binds a probe to the plug-in's port on all addresses; the tests take a successful bind to
    // mean that the port is free.
    UdpPeer probe ("0.0.0.0", reruduz::listenPort, false);
    return probe.isBound();
}
} // namespace

TEST (ProcessorHostThreads, ReleaseReturnsInTimeWhileTheNetworkThreadIsStuck)
{
    auto p = std::make_unique<ReruduzProcessor>();
    p->prepareToPlay (48000, 256);
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, *p));

    // One prepared processor has exactly one network thread.
    const auto network = threadsNamed ("Reruduz-UDP");
    ASSERT_EQ (network.size(), 1u);
    ASSERT_TRUE (stallThread (network[0]));

    // The thread is neither killed (that aborts the host) nor waited for.
    const auto started = Clock::now();
    p->releaseResources();
    EXPECT_LE (millisecondsSince (started), 2500);
    EXPECT_FALSE (p->isConnected());
    EXPECT_EQ (p->getClientInfo(), "Not initialized");

    // Preparing again meanwhile works; its stream takes the port once the old
    // one has let go of it.
    p->prepareToPlay (48000, 256);

    // When the stall ends, the old thread ends and its transport is freed.
    EXPECT_TRUE (eventually ([] { return threadsNamed ("Reruduz-UDP").size() == 1; }, stallMs + 3000))
        << "the stuck thread never ended";
    // The old transport can still hold the port until its stall ends, so registration is retried
    // until the new stream has bound it.
    EXPECT_TRUE (eventually ([&] { return registerListener (peer, *p); }, 5000))
        << "the new stream never took the port";

    // Destroying the processor must end the new stream's thread and free the port without any
    // waiting.
    p.reset();
    EXPECT_TRUE (threadsNamed ("Reruduz-UDP").empty());
    EXPECT_TRUE (portIsFree());
}

TEST (ProcessorHostThreads, DestructorReturnsInTimeWhileTheNetworkThreadIsStuck)
{
    auto p = std::make_unique<ReruduzProcessor>();
    p->prepareToPlay (48000, 256);
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, *p));
    ASSERT_TRUE (stallThread (threadsNamed ("Reruduz-UDP").at (0)));

    const auto started = Clock::now();
    // Destruction with the thread stuck must return within 2500 ms, well before the 3500 ms stall
    // ends.
    p.reset();
    EXPECT_LE (millisecondsSince (started), 2500);

    EXPECT_TRUE (eventually ([] { return threadsNamed ("Reruduz-UDP").empty() && portIsFree(); }, stallMs + 3000))
        << "the stuck transport was never freed";
}

TEST (ProcessorHostThreads, ASecondInstanceNeverTakesTheFirstOnesListeners)
{
    // Both instances want the same port; the second is prepared while the first holds it.
    ReruduzProcessor first, second;
    first.prepareToPlay (48000, 128);
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, first));

    second.prepareToPlay (48000, 128);
    peer.send ("hello:test");
    Datagram d;
    // A name reply shows that some instance answered the hello; the second one's status shows that
    // it was not that one.
    ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isNameReply(); }));
    EXPECT_EQ (second.getClientInfo(), "No clients connected");

    // The first instance's listener still hears the first instance.
    juce::MidiBuffer midi;
    auto block = makeBlock (2, 128, 7.0f);
    first.processBlock (block, midi);
    const auto samples = receiveSamples (peer, 256);
    ASSERT_EQ (samples.size(), 256u);
    // 7.0 is makeBlock's first sample for base 7, so the audio came from the first instance's
    // block.
    EXPECT_EQ (samples[0], 7.0f);

    peer.send ("bye");
    EXPECT_TRUE (eventually ([&] { return ! first.isConnected(); }, 2000)) << "bye went to the other instance";

    // Once the first instance lets go of the port, the second one serves.
    first.releaseResources();
    // Registration is retried until the second instance binds the freed port.
    EXPECT_TRUE (eventually ([&] { return registerListener (peer, second); }, 5000));
}

TEST (ProcessorHostThreads, ProgramsTheHostStartsNeverHoldThePort)
{
    ReruduzProcessor p;
    p.prepareToPlay (48000, 256);
    // Prepared, the processor holds the port.
    ASSERT_FALSE (portIsFree());

    // A host starts some helper program while the plug-in streams.
    pid_t child = 0;
    char sleepPath[] = "/bin/sleep", seconds[] = "5";
    char* const argv[] = { sleepPath, seconds, nullptr };
    // The child is spawned while the plug-in's socket is open; had it inherited the socket, the
    // port would stay bound after the release.
    ASSERT_EQ (posix_spawn (&child, sleepPath, nullptr, nullptr, argv, environ), 0);

    p.releaseResources();
    EXPECT_TRUE (portIsFree()) << "the helper program inherited the plug-in's socket";

    // The child is killed and reaped so that no process outlives the test.
    kill (child, SIGKILL);
    waitpid (child, nullptr, 0);
}

TEST (ProcessorHostThreads, APortHeldByAnotherProcessIsTakenOverOnceItIsFreed)
{
    // Another program holds the port (bound without address reuse) and prints
    // every datagram it gets.
    testing_support::ChildProcess holder ("/usr/bin/python3", { "-c", "import socket\n"
                                                                      "s = socket.socket (socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                                      "s.bind (('0.0.0.0', 17394))\n"
                                                                      "print ('bound', flush=True)\n"
                                                                      "while True:\n"
                                                                      "    print (s.recv (2048).decode (errors='replace'), flush=True)\n" });
    // Waits up to 10 s for the holder to report its bind; on failure the holder's standard error
    // is shown.
    ASSERT_TRUE (eventually ([&] { return holder.standardOutput().contains ("bound"); }, 10000, 20)) << holder.standardError();

    ReruduzProcessor p;
    p.prepareToPlay (48000, 256);
    UdpPeer peer;
    peer.send ("hello:early");
    Datagram d;
    // The datagram reaches the holder instead, so no reply may come and the plug-in gains no
    // listener.
    EXPECT_FALSE (peer.receive (d, 500)) << "the plug-in answered on a port it does not hold";
    EXPECT_TRUE (eventually ([&] { return holder.standardOutput().contains ("hello:early"); }, 2000)) << "the holder never got the datagram";
    EXPECT_FALSE (p.isConnected());
    EXPECT_EQ (p.getClientInfo(), "No clients connected");

    juce::MidiBuffer midi;
    auto block = makeBlock (2, 256, 2.0f);
    const auto original = block;
    // Audio passes unchanged while the plug-in has no port.
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original));

    // Interrupting the holder frees the port; its exit status is checked only to be non-negative.
    holder.interrupt();
    ASSERT_GE (holder.wait(), 0);

    ASSERT_TRUE (eventually ([&] { return registerListener (peer, p); }, 5000)) << "the port was never taken over";
    p.processBlock (block, midi);
    // 512 samples are two packets, so the first sample is frame 0 left and the last is frame 255
    // right.
    const auto samples = receiveSamples (peer, 512);
    ASSERT_EQ (samples.size(), 512u);
    EXPECT_EQ (samples[0], original.getSample (0, 0));
    EXPECT_EQ (samples[511], original.getSample (1, 255));
}

//==============================================================================
// The host's calls in unusual orders.
namespace
{
struct HostCalls
{
    const char* label;
    const char* calls; // P: prepare, R: release; the processor is deleted after the last
};

// Lets gtest print a case by its label.
void PrintTo (const HostCalls& c, std::ostream* os) { *os << c.label; }

/** A fresh listener gets the new stream from its first sample. */
void expectAFreshStream (ReruduzProcessor& p, int step)
{
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer, p)) << "step " << step;

    juce::MidiBuffer midi;
    auto block = makeBlock (2, 128, (float) step);
    const auto original = block;
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original)) << "step " << step;

    Datagram d;
    // Only audio datagrams count, so the hello reply is skipped; the first packet must be sequence
    // 0 and start with this block's first sample, which makeBlock sets to the step number.
    ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isAudio(); })) << "step " << step;
    const auto header = reruduz::readPacketHeader (d.bytes.data());
    EXPECT_EQ (header.sequenceNumber, 0u) << "step " << step;
    EXPECT_EQ (reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize)[0], original.getSample (0, 0))
        << "step " << step;
}

void expectReleased (ReruduzProcessor& p, int step)
{
    EXPECT_FALSE (p.isConnected()) << "step " << step;
    EXPECT_EQ (p.getClientInfo(), "Not initialized") << "step " << step;
    // The port must be free right after the release, with no delay allowed.
    EXPECT_TRUE (portIsFree()) << "step " << step;

    juce::MidiBuffer midi;
    auto block = makeBlock (2, 128, 9.0f);
    const auto original = block;
    p.processBlock (block, midi);
    EXPECT_TRUE (sameAudio (block, original)) << "step " << step;
}
} // namespace

class ProcessorHostCalls : public ::testing::TestWithParam<HostCalls>
{};

TEST_P (ProcessorHostCalls, EachPreparationStreamsAndNothingOutlivesTheProcessor)
{
    const auto& c = GetParam();
    auto p = std::make_unique<ReruduzProcessor>();

    // Walks the call string up to its terminating zero: 'PPRP' prepares, prepares again, releases
    // and prepares, and then the processor is deleted while prepared.
    for (int step = 0; c.calls[step] != 0; ++step)
    {
        if (c.calls[step] == 'P')
        {
            p->prepareToPlay (48000, 128);
            expectAFreshStream (*p, step);
        }
        else
        {
            p->releaseResources();
            expectReleased (*p, step);
        }
    }

    p.reset();
    // The thread and the port must both be gone within 3 s of deleting the processor.
    EXPECT_TRUE (eventually ([] { return threadsNamed ("Reruduz-UDP").empty() && portIsFree(); }, 3000))
        << "the network thread or the port outlived the processor";
}

INSTANTIATE_TEST_SUITE_P (Orders, ProcessorHostCalls, ::testing::Values (
    HostCalls { "prepared twice", "PP" },
    HostCalls { "released twice", "PRR" },
    HostCalls { "released without preparation", "R" },
    HostCalls { "deleted while prepared", "P" },
    HostCalls { "prepared twice, deleted while prepared", "PPRP" }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

TEST (ProcessorHostThreads, TheEditorReadsSafelyWhileAnotherThreadPreparesAndReleases)
{
    // Some hosts prepare and release on their audio or a worker thread while
    // the editor's timer reads the listener list on the message thread.
    ReruduzProcessor p;
    std::atomic<bool> hostDone { false };
    std::atomic<int> reads { 0 }, oddTexts { 0 };

    // Stands in for the editor's timer: reads the status in a tight loop and counts any text other
    // than the two fixed ones and the single listener name 'listener'.
    std::thread editor ([&] {
        while (! hostDone)
        {
            const bool connected = p.isConnected();
            const auto text = p.getClientInfo();
            if (text != "Not initialized" && text != "No clients connected" && text != "listener")
                ++oddTexts;
            juce::ignoreUnused (connected);
            ++reads;
        }
    });

    UdpPeer peer;
    juce::MidiBuffer midi;
    for (int cycle = 0; cycle < 8; ++cycle)
    {
        // Each cycle runs on a fresh thread, as a host's worker might, and is joined before the
        // next one starts.
        std::thread host ([&] {
            p.prepareToPlay (48000, 128);
            // An ASSERT failing in this lambda ends only the lambda; HasFatalFailure after the
            // join then stops the loop.
            ASSERT_TRUE (testing_support::registerWith (peer, "hello:listener")) << "cycle " << cycle;

            // The audio thread: a few blocks about as fast as real time.
            for (int b = 0; b < 8; ++b)
            {
                auto block = makeBlock (2, 128, (float) (cycle * 1000 + b));
                const auto original = block;
                p.processBlock (block, midi);
                EXPECT_TRUE (sameAudio (block, original));
                // 128 frames at 48 kHz last about 2.67 ms, so 2.7 ms per block is close to real
                // time.
                std::this_thread::sleep_for (std::chrono::microseconds (2700));
            }

            // Each preparation is a fresh stream, from its first block.
            Datagram d;
            ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isAudio(); })) << "cycle " << cycle;
            EXPECT_EQ (reruduz::readPacketHeader (d.bytes.data()).sequenceNumber, 0u) << "cycle " << cycle;
            // makeBlock gets cycle × 1000 + b as base, so packet 0 must begin with block 0's first
            // sample, cycle × 1000.
            EXPECT_EQ (reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize)[0], (float) (cycle * 1000))
                << "cycle " << cycle;
            // Drains this cycle's remaining packets so that the next cycle's first audio datagram
            // is its own.
            while (peer.receive (d, 50)) {}

            p.releaseResources();
        });
        host.join();
        if (::testing::Test::HasFatalFailure())
            break;
    }
    hostDone = true;
    editor.join();

    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (oddTexts.load(), 0) << "the editor read a listener list that was never there";
    // After the last release the status is back to unprepared.
    EXPECT_EQ (p.getClientInfo(), "Not initialized");
}

//==============================================================================
// Listeners that go away without a word.
namespace
{
/** A counter of the kernel's ICMP statistics, e.g. "InDestUnreachs". */
long long icmpCounter (const juce::String& name)
{
    // The file gives each protocol a line of names followed by a line of values, both starting
    // with 'Icmp:' for ICMP; the value in the name's column is returned, or -1 if the name or the
    // lines are missing.
    const auto lines = juce::StringArray::fromLines (juce::File ("/proc/net/snmp").loadFileAsString());
    for (int i = 0; i + 1 < lines.size(); ++i)
    {
        // 'IcmpMsg:' lines do not match, since the colon must follow 'Icmp' directly.
        if (! lines[i].startsWith ("Icmp:") || ! lines[i + 1].startsWith ("Icmp:"))
            continue;
        const auto names = juce::StringArray::fromTokens (lines[i], " ", "");
        const auto values = juce::StringArray::fromTokens (lines[i + 1], " ", "");
        const int index = names.indexOf (name);
        return index >= 0 ? values[index].getLargeIntValue() : -1;
    }
    return -1;
}
} // namespace

TEST (ProcessorListeners, OneThatVanishesWithoutByeIsForgottenWhileTheOtherKeepsItsStream)
{
    ReruduzProcessor p;
    p.prepareToPlay (48000, 128);
    // Two listeners on different loopback addresses, so the plug-in tells them apart; the first is
    // held by pointer so that its socket can be closed mid-test.
    auto vanishing = std::make_unique<UdpPeer> ("127.0.0.1");
    UdpPeer staying ("127.0.0.2");
    ASSERT_TRUE (testing_support::registerWith (*vanishing, "hello:vanishing"));
    ASSERT_TRUE (testing_support::registerWith (staying, "hello:staying"));
    // Names appear one per line in registration order.
    EXPECT_EQ (p.getClientInfo(), "vanishing\nstaying");

    // Its socket closes: every packet sent to it now brings an ICMP "port
    // unreachable" back to the plug-in's socket.
    const auto unreachablesBefore = icmpCounter ("InDestUnreachs");
    vanishing.reset();

    // Played about as fast as real time; each block is one packet, awaited
    // before the next, so a stall delays the stream but never drops from it.
    juce::MidiBuffer midi;
    uint32_t expectedSequence = 0;
    const auto deadline = Clock::now() + std::chrono::seconds (20);
    // Runs until the status lists only the staying listener, or 20 s pass.
    for (int b = 0; p.getClientInfo() != "staying" && Clock::now() < deadline; ++b)
    {
        auto block = makeBlock (2, 128, (float) b * 1000.0f);
        const auto original = block;
        p.processBlock (block, midi);
        ASSERT_TRUE (sameAudio (block, original));

        Datagram d;
        // Each 128-frame stereo block is one packet, so sequence numbers must rise by one, without
        // a gap, while the other listener is dropped.
        ASSERT_TRUE (staying.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isAudio(); })) << "block " << b;
        EXPECT_EQ (reruduz::readPacketHeader (d.bytes.data()).sequenceNumber, expectedSequence++);
        const auto* samples = reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize);
        ASSERT_EQ (samples[0], original.getSample (0, 0)) << "block " << b;
        // Samples are interleaved, so index 255 is the right channel of frame 127.
        ASSERT_EQ (samples[255], original.getSample (1, 127)) << "block " << b;

        // Every 200 blocks the staying listener registers again so that it is not forgotten too.
        if (b % 200 == 0)
            staying.send ("hello:staying"); // listeners refresh their registration
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    EXPECT_EQ (p.getClientInfo(), "staying") << "the vanished listener was never forgotten";
    EXPECT_TRUE (p.isConnected());
    EXPECT_GT (icmpCounter ("InDestUnreachs"), unreachablesBefore) << "no port-unreachable came back: the fault never happened";

    // The socket still serves a new listener at the vanished one's address.
    UdpPeer returning ("127.0.0.1");
    // The port-unreachable replies must not have left the socket unusable: a new listener at the
    // same address still registers.
    EXPECT_TRUE (testing_support::registerWith (returning, "hello:returning"));
}
