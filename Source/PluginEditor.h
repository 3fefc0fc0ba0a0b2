#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class ReruduzProcessor;

/** The plug-in's window: the logo, dimmed while nobody listens, the
    connection status and the listeners' names, polled four times a second. */
class ReruduzEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit ReruduzEditor (ReruduzProcessor&);
    ~ReruduzEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int defaultWidth = 300;
    static constexpr int defaultHeight = 250;
    static constexpr int logoSize = 140;
    static constexpr int logoTop = 15;
    static constexpr int refreshHz = 4;

    /** Left edge of the logo for a window width: centred, truncated toward zero. */
    static int logoLeftEdge (int width) noexcept { return (int) (((float) width - (float) logoSize) * 0.5f); }

private:
    void timerCallback() override;

    ReruduzProcessor& sendProcessor;
    juce::Image logoImage;
    juce::Label statusLabel;
    juce::Label clientInfoLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReruduzEditor)
};
