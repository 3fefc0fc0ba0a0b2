#pragma once

#include "Encoder.h"
#include "Subscription.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reruduz::broadcast
{

/** One format's encoded stream of the plug-in's audio, encoded once however
    many listen, and only while somebody needs it.

    The relay's link thread feeds it the plug-in's packets as they come; that
    costs a pointer in a bounded queue, and never waits for the encoder. The
    stream's own thread takes them in order, plays lost packets as silence,
    clips what an integer format cannot carry, encodes, and hands the pieces
    to each listener's Subscription. A listener that joins midway gets the
    stream's header pieces first. A new rate or channel count ends the
    encoded stream and every subscription with it (players start over
    cleanly; chained Ogg streams stall browsers) and begins a new one. */
class EncodedStream
{
public:
    struct Settings
    {
        StreamFormat format = StreamFormat::opus;
        EncoderSettings encoder;
        /** A listener whose oldest piece has waited this long is cut off... */
        Subscription::Clock::duration longestWait = std::chrono::seconds (5);
        /** ...or once this much waits for it. */
        size_t mostBytesWaiting = 16 << 20;
        /** Packets waiting for the encoder (2 s at 48 kHz); beyond, dropped and counted. */
        size_t mostPacketsWaiting = 750;
    };

    struct Counts
    {
        std::atomic<int64_t> framesEncoded { 0 };
        std::atomic<int64_t> lostFrames { 0 };     // encoded as silence, for lost packets
        std::atomic<int64_t> clippedSamples { 0 }; // beyond full scale (or not numbers) in an integer format
        std::atomic<int64_t> droppedPackets { 0 }; // the encoder fell 2 s behind
        std::atomic<int64_t> streamsStarted { 0 };
        std::atomic<int64_t> listenersCutOff { 0 };
        std::atomic<int64_t> bytesEncoded { 0 };
    };

    explicit EncodedStream (const Settings& settings);
    ~EncodedStream();

    /** Link thread. packet: a whole audio packet as it came from the plug-in;
        sampleRate: the stream's rate as known (0: not yet; nothing is encoded
        until it is). */
    void feed (std::shared_ptr<const std::string> packet, double sampleRate);

    /** A new listener. wake: see Subscription. */
    std::shared_ptr<Subscription> subscribe (std::function<void()> wake);

    /** Keeps encoding with no subscriber (a source to a streaming server). */
    void setAlwaysOn (bool on);

    StreamFormat getFormat() const { return settings.format; }
    int getListenerCount() const;
    const Counts& getCounts() const { return counts; }

    /** Why the encoder last refused to start; empty when it did not. */
    std::string getProblem() const;

    /** Ends every subscription and the thread; feed() is ignored after. */
    void stop();

private:
    struct Input
    {
        std::shared_ptr<const std::string> packet;
        double sampleRate;
    };

    void run();
    void take (const Input& input);
    bool isWanted() const;
    void startEncoder (double sampleRate, int channels);
    void finishEncoder();
    void encodeSilence (int64_t frames);
    void encodeFrames (const float* interleaved, int streamChannels, int frames);
    void publish (std::string&& bytes, bool isHeader);

    const Settings settings;
    Counts counts;

    mutable std::mutex inputMutex;
    std::condition_variable inputArrived;
    std::deque<Input> inputs;
    bool stopping = false;

    mutable std::mutex listenersMutex;
    std::vector<std::shared_ptr<Subscription>> listeners;
    std::vector<Subscription::Piece> headerPieces;
    std::atomic<int> listenerCount { 0 };
    std::atomic<bool> alwaysOn { false };
    std::string problem;

    // The stream's thread only.
    std::unique_ptr<Encoder> encoder;
    double encoderRate = 0;
    int streamChannels = 0, encodedChannels = 0;
    bool haveExpected = false;
    uint32_t expectedSequence = 0;
    std::vector<float> scratch;

    std::thread thread;
};

} // namespace reruduz::broadcast
