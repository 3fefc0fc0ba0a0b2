/*
 * Builds the plug-in window: a black background, the logo from BinaryData, a status label and a
 * label with the listener names. A timer polls the processor's isConnected and getClientInfo,
 * updates the labels and repaints, so paint picks the logo's opacity from the same state. Nothing
 * is pushed from the processor: the window learns of changes only on the next tick.
 */
#include "PluginEditor.h"

#include "PluginProcessor.h"

#include <BinaryData.h>

namespace
{
const juce::String waitingText ("Waiting for connection...");
const juce::String connectedText ("Connected");

// JUCE 8 builds a Font from FontOptions; older versions take the height directly.
juce::Font plainFont (float height)
{
#if JUCE_MAJOR_VERSION >= 8
    return juce::FontOptions (height);
#else
    return juce::Font (height);
#endif
}
} // namespace

ReruduzEditor::ReruduzEditor (ReruduzProcessor& p)
    : AudioProcessorEditor (p), sendProcessor (p)
{
    setSize (defaultWidth, defaultHeight);

    // If the image cannot be decoded, the window shows only black behind the labels.
    logoImage = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);

    statusLabel.setText (waitingText, juce::dontSendNotification);
    statusLabel.setFont (plainFont (14.0f));
    statusLabel.setJustificationType (juce::Justification::centred);
    statusLabel.setColour (juce::Label::textColourId, juce::Colours::orange);
    addAndMakeVisible (statusLabel);

    clientInfoLabel.setText ({}, juce::dontSendNotification);
    clientInfoLabel.setFont (plainFont (11.0f));
    clientInfoLabel.setJustificationType (juce::Justification::centred);
    clientInfoLabel.setColour (juce::Label::textColourId, juce::Colours::grey);
    addAndMakeVisible (clientInfoLabel);

    // The labels keep their initial waiting state until the first tick, a quarter second later.
    startTimerHz (refreshHz);
}

ReruduzEditor::~ReruduzEditor()
{
    // First, so that no tick can run while the members go.
    stopTimer();
}

void ReruduzEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    if (! logoImage.isValid())
        return;

    // Drawn at half strength over black while nobody listens.
    g.setOpacity (sendProcessor.isConnected() ? 1.0f : 0.5f);
    // For the default width of 300, the left edge is (300 − 140) × 0.5 = 80; a width of 301 gives
    // 80.5, truncated to 80. The whole source image is scaled into the 140-pixel square.
    g.drawImage (logoImage, logoLeftEdge (getWidth()), logoTop, logoSize, logoSize,
                 0, 0, logoImage.getWidth(), logoImage.getHeight(), false);
    // Restores full opacity so that nothing drawn afterwards in this context is dimmed.
    g.setOpacity (1.0f);
}

void ReruduzEditor::resized()
{
    auto area = getLocalBounds();
    // The height 165 is logoTop 15 plus logoSize 140, plus a 10-pixel gap above the status.
    area.removeFromTop (165); // logo
    statusLabel.setBounds (area.removeFromTop (25));
    area.removeFromTop (5); // gap
    clientInfoLabel.setBounds (area.removeFromTop (40));
}

void ReruduzEditor::timerCallback()
{
    // Both labels are rewritten on every tick whether or not anything changed;
    // dontSendNotification keeps label listeners quiet.
    if (sendProcessor.isConnected())
    {
        statusLabel.setText (connectedText, juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, juce::Colours::limegreen);
        clientInfoLabel.setText (sendProcessor.getClientInfo(), juce::dontSendNotification);
    }
    else
    {
        statusLabel.setText (waitingText, juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, juce::Colours::orange);
        clientInfoLabel.setText ({}, juce::dontSendNotification);
    }

    // The labels repaint themselves, but the logo's opacity changes only through a repaint of this
    // component.
    repaint();
}
