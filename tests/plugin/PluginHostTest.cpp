// Loads the built VST3 and LV2 bundles from disk through JUCE's own plug-in
// hosting, as a DAW would, and plays audio through them with a listener
// registered on loopback.

#include "Protocol.h"
#include "UdpPeer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using testing_support::Datagram;
using testing_support::UdpPeer;

namespace
{
enum class Format
{
    vst3,
    lv2
};

std::string formatName (Format f) { return f == Format::vst3 ? "VST3" : "LV2"; }

struct HostEnvironment : ::testing::Environment
{
    void SetUp() override { juceInit = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juceInit.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInit;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment (new HostEnvironment());

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (Format format, double sampleRate, int blockSize)
{
    // Each format keeps the plug-ins it scanned: the instance is made by the
    // same format object that found the bundle.
    static juce::VST3PluginFormat vst3;
    static juce::LV2PluginFormat lv2;
    juce::AudioPluginFormat& host = format == Format::vst3 ? static_cast<juce::AudioPluginFormat&> (vst3) : lv2;

    juce::OwnedArray<juce::PluginDescription> found;

    if (format == Format::vst3)
    {
        vst3.findAllTypesForFile (found, RERUDUZ_VST3_BUNDLE);
    }
    else
    {
        // The search also lists every LV2 plug-in installed on the machine:
        // take the built bundle's own, by its URI.
        const juce::File bundle (RERUDUZ_LV2_BUNDLE);
        for (const auto& id : lv2.searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), true, false))
            if (id == RERUDUZ_LV2_URI)
                lv2.findAllTypesForFile (found, id);
    }

    if (found.isEmpty())
    {
        ADD_FAILURE() << formatName (format) << " bundle not found";
        return nullptr;
    }

    juce::String error;
    auto instance = host.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
    if (instance == nullptr)
        ADD_FAILURE() << "could not load " << formatName (format) << ": " << error;
    return instance;
}

bool isAudioPacket (const Datagram& d)
{
    return d.isAudio();
}

/** Says hello until the plug-in answers, as listeners do: a host may replace
    an instance, and the new one takes the port a moment after the old one
    has let go of it. */
bool registerListener (UdpPeer& peer)
{
    return testing_support::registerWith (peer, "hello:host-test");
}

/** The audio packets a listener received: samples in order, sequence numbers checked. */
struct Reception
{
    std::vector<float> samples;
    uint32_t nextSequence = 0;
    bool sequenceContinuous = true;
    int channels = 0;

    void add (const Datagram& d)
    {
        const auto header = reruduz::readPacketHeader (d.bytes.data());
        sequenceContinuous = sequenceContinuous && header.sequenceNumber == nextSequence;
        nextSequence = header.sequenceNumber + 1;
        channels = header.numChannels;
        const auto* first = reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize);
        samples.insert (samples.end(), first, first + 128 * header.numChannels);
    }

    /** Receives until at least `wanted` samples have arrived (or a second of silence). */
    void receiveUntil (UdpPeer& peer, size_t wanted)
    {
        Datagram d;
        while (samples.size() < wanted && peer.receiveMatching (d, 1000, isAudioPacket))
            add (d);
    }
};
} // namespace

//==============================================================================
class HostedPlugin : public ::testing::TestWithParam<Format>
{};

TEST_P (HostedPlugin, ShowsTheHostWhatItIs)
{
    auto plugin = loadPlugin (GetParam(), 48000, 512);
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), "Zuradero Dozo");
    ASSERT_EQ (plugin->getBusCount (true), 1);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 2);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
    EXPECT_LE (plugin->getNumPrograms(), 1);

    // The only parameter a wrapper may add is its own bypass switch.
    for (auto* parameter : plugin->getParameters())
        EXPECT_EQ (parameter, plugin->getBypassParameter()) << "unexpected parameter " << parameter->getName (64);

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    juce::MemoryBlock again;
    plugin->setStateInformation (state.getData(), (int) state.getSize());
    plugin->getStateInformation (again);
    EXPECT_EQ (state, again);
}

struct StreamCase
{
    Format format;
    int inputs, outputs;
    double sampleRate;
    int preparedBlock;
    std::vector<int> blockSizes;
};

void PrintTo (const StreamCase& c, std::ostream* os)
{
    *os << formatName (c.format) << " " << c.inputs << " in, " << c.outputs << " out, " << c.sampleRate << " Hz";
}

void PrintTo (Format f, std::ostream* os) { *os << formatName (f); }

class HostedStreaming : public ::testing::TestWithParam<StreamCase>
{};

TEST_P (HostedStreaming, OutputEqualsInputAndListenerGetsItBitExact)
{
    const auto c = GetParam();
    auto plugin = loadPlugin (c.format, c.sampleRate, c.preparedBlock);
    ASSERT_NE (plugin, nullptr);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (c.inputs));
    layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (c.outputs));
    ASSERT_TRUE (plugin->setBusesLayout (layout));
    plugin->prepareToPlay (c.sampleRate, c.preparedBlock);

    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer));

    std::mt19937 rng (17);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::vector<float> played; // interleaved input channels, as the listener should get them
    Reception reception;
    juce::MidiBuffer midi;
    const int bufferChannels = juce::jmax (c.inputs, c.outputs);

    for (int round = 0; round < 3; ++round)
    {
        for (const int frames : c.blockSizes)
        {
            juce::AudioBuffer<float> block (bufferChannels, frames);
            block.clear();
            for (int ch = 0; ch < c.inputs; ++ch)
                for (int i = 0; i < frames; ++i)
                    block.setSample (ch, i, sample (rng));
            const auto input = block;

            plugin->processBlock (block, midi);

            for (int ch = 0; ch < juce::jmin (c.inputs, c.outputs); ++ch)
                ASSERT_EQ (std::memcmp (block.getReadPointer (ch), input.getReadPointer (ch), sizeof (float) * (size_t) frames), 0)
                    << "output differs from input, channel " << ch << ", block of " << frames;

            for (int i = 0; i < frames; ++i)
                for (int ch = 0; ch < c.inputs; ++ch)
                    played.push_back (input.getSample (ch, i));

            // Pace like real time: let the listener catch up before the next block.
            const size_t whole = played.size() - played.size() % (size_t) (128 * c.inputs);
            reception.receiveUntil (peer, whole);
            ASSERT_EQ (reception.samples.size(), whole) << "block of " << frames;
        }
    }

    EXPECT_EQ (reception.channels, c.inputs);
    EXPECT_TRUE (reception.sequenceContinuous);
    EXPECT_EQ (std::memcmp (reception.samples.data(), played.data(), reception.samples.size() * sizeof (float)), 0)
        << "the listener's samples differ from what was played";

    peer.send ("bye");
    plugin->releaseResources();
}

const std::vector<int> mixedBlocks { 32, 64, 100, 512, 1024, 2048, 37 };

INSTANTIATE_TEST_SUITE_P (Formats, HostedPlugin, ::testing::Values (Format::vst3, Format::lv2),
                          [] (const auto& param) { return formatName (param.param); });

INSTANTIATE_TEST_SUITE_P (Layouts, HostedStreaming, ::testing::Values (
    StreamCase { Format::vst3, 2, 2, 48000, 2048, mixedBlocks },
    StreamCase { Format::vst3, 1, 1, 44100, 512, { 512, 256, 128 } },
    StreamCase { Format::vst3, 1, 2, 96000, 512, { 512, 64, 333 } },
    // No VST3 case with blocks longer than prepared: VST3 forbids them, and
    // JUCE 7.0.5's VST3 wrapper overruns its own scratch buffers on them
    // before the processor is reached.
    StreamCase { Format::lv2, 2, 2, 48000, 2048, mixedBlocks },
    StreamCase { Format::lv2, 2, 2, 96000, 256, { 256, 32 } },  // LV2 ports are fixed: stereo only
    StreamCase { Format::lv2, 2, 2, 44100, 512, { 512, 1024, 2048 } }), // longer than prepared
    [] (const auto& param)
    {
        const auto& c = param.param;
        return formatName (c.format) + "_" + std::to_string (c.inputs) + "in" + std::to_string (c.outputs) + "out_"
             + std::to_string ((int) c.sampleRate) + "_" + std::to_string (param.index);
    });

//==============================================================================
TEST (HostedLifecycle, PrepareTwiceReleaseAndPrepareAgain)
{
    // JUCE's VST3 host skips a second preparation with unchanged settings, so
    // the second one changes the sample rate.
    const double rates[] { 48000, 96000, 48000 };
    auto plugin = loadPlugin (Format::vst3, 48000, 256);
    ASSERT_NE (plugin, nullptr);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (2, 256);
    block.clear();

    for (int step = 0; step < 3; ++step)
    {
        if (step == 2)
            plugin->releaseResources();
        plugin->prepareToPlay (rates[step], 256);

        UdpPeer peer;
        ASSERT_TRUE (registerListener (peer)) << "step " << step;
        plugin->processBlock (block, midi);

        Datagram d;
        ASSERT_TRUE (peer.receiveMatching (d, 2000, isAudioPacket)) << "step " << step;
        const auto header = reruduz::readPacketHeader (d.bytes.data());
        EXPECT_EQ (header.sequenceNumber, 0u) << "every preparation starts a new stream, step " << step;
        EXPECT_EQ (header.isFirstPacket, 1) << "step " << step;
    }
    plugin->releaseResources();

    UdpPeer late;
    late.send ("hello:late");
    Datagram d;
    EXPECT_FALSE (late.receive (d, 300)) << "released: the port is closed";
}

TEST (HostedLifecycle, BypassStreamsNothingButStillAnswers)
{
    auto plugin = loadPlugin (Format::vst3, 48000, 512);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000, 512);

    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer));

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (2, 512);
    for (int i = 0; i < 512; ++i)
        block.setSample (0, i, 0.25f), block.setSample (1, i, -0.25f);
    const auto input = block;

    for (int i = 0; i < 8; ++i)
        plugin->processBlockBypassed (block, midi);
    EXPECT_EQ (std::memcmp (block.getReadPointer (0), input.getReadPointer (0), 512 * sizeof (float)), 0);

    Datagram d;
    EXPECT_FALSE (peer.receiveMatching (d, 500, isAudioPacket)) << "bypassed: nothing is streamed";
    EXPECT_TRUE (registerListener (peer)) << "control datagrams are still answered";

    plugin->releaseResources();
}

TEST (HostedEditor, OpensAndClosesWhileTheHostStreams)
{
    auto plugin = loadPlugin (Format::vst3, 48000, 512);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());
    plugin->prepareToPlay (48000, 512);

    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer));

    // The host's audio thread keeps rendering in real time meanwhile.
    std::atomic<bool> rendering { true };
    std::thread audio ([&] {
        juce::AudioBuffer<float> block (2, 512);
        block.clear();
        juce::MidiBuffer midi;
        while (rendering)
        {
            plugin->processBlock (block, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    for (int i = 0; i < 3; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr) << "round " << i;
        EXPECT_GT (editor->getWidth(), 0);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (400);
        editor.reset();
    }

    rendering = false;
    audio.join();

    int packets = 0;
    Datagram d;
    while (peer.receiveMatching (d, 300, isAudioPacket))
        ++packets;
    EXPECT_GT (packets, 20) << "the stream went on while the window opened and closed";
    plugin->releaseResources();
}

TEST (HostedInstances, ASecondHostProcessNeverTakesTheFirstOnesListeners)
{
    auto plugin = loadPlugin (Format::vst3, 48000, 512);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000, 512);
    UdpPeer peer;
    ASSERT_TRUE (registerListener (peer));

    // Another host on the same machine plays through its own instance.
    juce::TemporaryFile played (".wav");
    juce::ChildProcess secondHost;
    ASSERT_TRUE (secondHost.start (juce::StringArray { RERUDUZ_DEMO_HOST, "--plugin", RERUDUZ_VST3_BUNDLE,
                                                       "--seconds", "10", "--played", played.getFile().getFullPathName() },
                                   0));
    std::this_thread::sleep_for (std::chrono::seconds (4));
    ASSERT_TRUE (secondHost.isRunning());

    // The listener's datagrams still reach the first instance, and only its
    // audio reaches the listener: nothing is played here, so nothing comes.
    ASSERT_TRUE (registerListener (peer));
    Datagram d;
    EXPECT_FALSE (peer.receiveMatching (d, 1000, isAudioPacket)) << "the other host's audio reached this listener";

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    block.setSample (0, 0, 0.125f);
    plugin->processBlock (block, midi);
    ASSERT_TRUE (peer.receiveMatching (d, 2000, isAudioPacket));
    EXPECT_EQ (reinterpret_cast<const float*> (d.bytes.data() + reruduz::packetHeaderSize)[0], 0.125f);

    // "bye" reaches the first instance too: it stops streaming to the listener.
    peer.send ("bye");
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    peer.drain();
    plugin->processBlock (block, midi);
    EXPECT_FALSE (peer.receiveMatching (d, 500, isAudioPacket)) << "bye went to the other host";

    secondHost.kill();
    plugin->releaseResources();
}
