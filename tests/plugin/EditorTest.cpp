// The status window, drawn into images by JUCE's own renderer, driven by a
// real transport and a real UDP listener. The message loop runs on the main
// thread; the tests run beside it and hand GUI work to it.

#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "RealtimeWatch.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using testing_support::Datagram;
using testing_support::UdpPeer;

namespace
{
// Runs fn on the message thread and blocks until it has run. main keeps the dispatch loop on the
// main thread, so a call from that thread itself would wait forever; capturing by reference is
// fine because the caller waits out the call.
template <typename Fn>
void onMessageThread (Fn&& fn)
{
    juce::WaitableEvent done;
    juce::MessageManager::callAsync ([&] { fn(); done.signal(); });
    done.wait();
}

// Gives the editor's timer time to pick up a changed listener list before a snapshot is taken.
void letTheTimerTick (int ms = 700) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); }

// Child 0 is the status label and child 1 the label with the listeners' names, as every test below
// reads them.
juce::Label& label (juce::Component& editor, int index) { return *dynamic_cast<juce::Label*> (editor.getChildComponent (index)); }

struct Counts
{
    int orange = 0, lime = 0, grey = 0, nonBlack = 0;
    double brightness = 0;
};

// Puts each pixel of area into loose colour classes and sums r+g+b as brightness. For example
// (255,165,0) counts as orange, since 165 lies between 114 and 204 and 0 is below 63, and
// (128,128,128) counts as grey; a pixel may fall into several classes or none.
Counts countPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    Counts c;
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = pixels.getPixelColour (x, y);
            const int r = p.getRed(), g = p.getGreen(), b = p.getBlue();
            c.brightness += r + g + b;
            c.nonBlack += (r + g + b) > 30 ? 1 : 0;
            c.orange += (r > 150 && g > r * 45 / 100 && g < r * 80 / 100 && b < r / 4) ? 1 : 0;
            c.lime += (g > 120 && r < g * 40 / 100 && b < g * 40 / 100) ? 1 : 0;
            c.grey += (r > 40 && std::abs (r - g) < 8 && std::abs (g - b) < 8) ? 1 : 0;
        }
    return c;
}

bool registerListener (UdpPeer& peer, const char* name)
{
    return testing_support::registerWith (peer, std::string ("hello:") + name);
}

// The logo's 140-pixel square centred in the default 300-pixel width, then the status band and the
// names band below it at the default height of 250.
const juce::Rectangle<int> logoArea { 80, 15, 140, 140 };
const juce::Rectangle<int> statusArea { 0, 165, 300, 25 };
const juce::Rectangle<int> clientArea { 0, 195, 300, 40 };
} // namespace

TEST (EditorGeometry, LabelBandsFollowTheHeight)
{
    ReruduzProcessor processor;
    struct Row
    {
        int height;
        juce::Rectangle<int> status, client;
    };
    // Each row is a window height with the label bounds expected at it: the status band starts at
    // 165 and the names band at its bottom, each clipped to the window, so at 200 the names band
    // keeps 5 pixels and at 100 both have zero height at y 100.
    const Row rows[] {
        { 250, { 0, 165, 300, 25 }, { 0, 195, 300, 40 } },
        { 235, { 0, 165, 300, 25 }, { 0, 195, 300, 40 } },
        { 200, { 0, 165, 300, 25 }, { 0, 195, 300, 5 } },
        { 195, { 0, 165, 300, 25 }, { 0, 195, 300, 0 } },
        { 190, { 0, 165, 300, 25 }, { 0, 190, 300, 0 } },
        { 180, { 0, 165, 300, 15 }, { 0, 180, 300, 0 } },
        { 165, { 0, 165, 300, 0 }, { 0, 165, 300, 0 } },
        { 100, { 0, 100, 300, 0 }, { 0, 100, 300, 0 } },
    };

    onMessageThread ([&] {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        EXPECT_EQ (editor->getWidth(), 300);
        EXPECT_EQ (editor->getHeight(), 250);
        for (const auto& row : rows)
        {
            editor->setSize (300, row.height);
            EXPECT_EQ (label (*editor, 0).getBounds(), row.status) << "height " << row.height;
            EXPECT_EQ (label (*editor, 1).getBounds(), row.client) << "height " << row.height;
        }
        // The processor is told the editor is going before the unique_ptr destroys it at the end
        // of the lambda.
        processor.editorBeingDeleted (editor.get());
    });

    // Pairs of window width and expected logo x, matching (width - 140) / 2 with C++ truncation:
    // 301 gives 80, 139 gives 0 rather than -1, and 100 gives -20.
    const std::pair<int, int> edges[] { { 300, 80 }, { 301, 80 }, { 141, 0 }, { 139, 0 }, { 100, -20 } };
    for (const auto& [width, x] : edges)
        EXPECT_EQ (ReruduzEditor::logoLeftEdge (width), x) << "width " << width;
}

TEST (EditorRendering, FollowsTheListenersOfARealTransport)
{
    ReruduzProcessor processor;
    EXPECT_TRUE (processor.hasEditor());
    processor.prepareToPlay (48000, 512);

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Image waiting, connected, leftAgain;
    juce::String statusText, clientText;

    onMessageThread ([&] { editor.reset (processor.createEditor()); });

    // The window as it looks now, with the texts of its two labels.
    const auto capture = [&] (juce::Image& image) {
        onMessageThread ([&] {
            // Image and both label texts are taken in one message-thread call, so all three
            // describe the same moment.
            image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
            statusText = label (*editor, 0).getText();
            clientText = label (*editor, 1).getText();
        });
    };

    letTheTimerTick();
    capture (waiting);
    EXPECT_EQ (statusText, "Waiting for connection...");
    EXPECT_EQ (clientText, "");

    UdpPeer phone ("127.0.0.1");
    ASSERT_TRUE (registerListener (phone, "Studio Phone"));
    letTheTimerTick();
    capture (connected);
    EXPECT_EQ (statusText, "Connected");
    EXPECT_EQ (clientText, "Studio Phone");

    // Set RERUDUZ_SCREENSHOT to a path to save the connected window as a PNG; the old file is
    // deleted first because a JUCE FileOutputStream appends to an existing file.
    if (auto path = juce::SystemStats::getEnvironmentVariable ("RERUDUZ_SCREENSHOT", {}); path.isNotEmpty())
    {
        juce::File file (path);
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (connected, out);
    }

    phone.send ("bye");
    letTheTimerTick();
    capture (leftAgain);
    EXPECT_EQ (statusText, "Waiting for connection...");
    EXPECT_EQ (clientText, "");

    // Black ground outside the logo and the labels.
    for (auto* image : { &waiting, &connected })
    {
        // (2,2) is the top-left corner, (150,245) lies below the names band that ends at 235, and
        // (40,80) lies left of the logo square.
        EXPECT_EQ (image->getPixelAt (2, 2).getARGB(), 0xFF000000u);
        EXPECT_EQ (image->getPixelAt (150, 245).getARGB(), 0xFF000000u);
        EXPECT_EQ (image->getPixelAt (40, 80).getARGB(), 0xFF000000u);
    }

    const auto logoWaiting = countPixels (waiting, logoArea);
    const auto logoConnected = countPixels (connected, logoArea);
    EXPECT_GT (logoWaiting.nonBlack, 1000) << "the logo is drawn while nobody listens";
    // Brightness is summed over the whole logo square, so a ratio near 2 means the logo is drawn
    // about twice as bright once a listener is connected.
    EXPECT_NEAR (logoConnected.brightness / logoWaiting.brightness, 2.0, 0.1) << "half strength while waiting";
    EXPECT_NEAR (countPixels (leftAgain, logoArea).brightness, logoWaiting.brightness, logoWaiting.brightness * 0.01);

    EXPECT_GT (countPixels (waiting, statusArea).orange, 20);
    EXPECT_EQ (countPixels (waiting, statusArea).lime, 0);
    EXPECT_GT (countPixels (connected, statusArea).lime, 20);
    EXPECT_EQ (countPixels (connected, statusArea).orange, 0);
    // The names band stays all black while nobody listens.
    EXPECT_EQ (countPixels (waiting, clientArea).nonBlack, 0);
    EXPECT_GT (countPixels (connected, clientArea).grey, 20) << "the listener's name in grey";

    onMessageThread ([&] { processor.editorBeingDeleted (editor.get()); editor.reset(); });
    processor.releaseResources();
}

// Twenty open and close cycles on one thread while this thread renders blocks inside
// watchRealtimeThread, whose report counts the allocations, lock calls and, where its filter is
// active, system calls made during the rendering.
TEST (EditorLifecycle, OpeningAndClosingNeverBlocksTheAudioThread)
{
    ReruduzProcessor processor;
    processor.prepareToPlay (48000, 256);
    UdpPeer listener;
    ASSERT_TRUE (registerListener (listener, "ears"));

    std::atomic<bool> churning { true };
    std::thread messageSide ([&] {
        // Open and close the window over and over while the audio runs.
        for (int i = 0; i < 20; ++i)
        {
            std::unique_ptr<juce::AudioProcessorEditor> editor;
            onMessageThread ([&] { editor.reset (processor.createEditorIfNeeded()); });
            // Windows stay open 30, 150 or 270 ms in turn, so opens and closes fall at varying
            // points of the rendering.
            std::this_thread::sleep_for (std::chrono::milliseconds (30 + (i % 3) * 120));
            onMessageThread ([&] { processor.editorBeingDeleted (editor.get()); editor.reset(); });
        }
        // Ends the render loop below once the last editor is closed.
        churning = false;
    });

    juce::AudioBuffer<float> block (2, 256);
    block.clear();
    juce::MidiBuffer midi;
    int blocks = 0;
    const auto report = testing_support::watchRealtimeThread ([] {}, [&] {
        while (churning.load())
        {
            processor.processBlock (block, midi);
            ++blocks;
        } });
    messageSide.join();

    EXPECT_GT (blocks, 0);
    EXPECT_EQ (report.allocations, 0);
    EXPECT_EQ (report.lockCalls, 0);
    if (report.syscallFilterActive)
        EXPECT_EQ (report.syscalls, 0);

    letTheTimerTick (600); // a timer left behind would now tick on a deleted editor
    EXPECT_EQ (processor.getActiveEditor(), nullptr);
    processor.releaseResources();
}

// gtest is initialised first, then JUCE's GUI. The tests run on a second thread while the main
// thread runs the message loop that onMessageThread needs; when the tests end that thread stops
// the loop, and result stays 1 unless RUN_ALL_TESTS returned.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI gui;

    int result = 1;
    std::thread tests ([&] {
        result = RUN_ALL_TESTS();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    tests.join();
    return result;
}
