/*
 * Turns queued plug-in audio packets into one format's encoded pieces and hands them out to
 * subscriptions. feed() on the link thread only appends to a bounded queue under inputMutex. run()
 * on the stream's own thread swaps that queue out and passes each packet through take(). take()
 * restarts the encoder on a rate or channel change, fills sequence gaps with silence and encodes,
 * and the encoder's output comes back through publish(). listenersMutex guards the listeners, the
 * header pieces and the problem text shared by subscribe(), publish() and run(); the encoder state
 * is touched by the stream's thread alone.
 */
#include "EncodedStream.h"

#include "Protocol.h"

#include <algorithm>
#include <cmath>

namespace reruduz::broadcast
{

namespace
{
/** A longer hole in the sequence numbers is a new start, not a loss. */
constexpr uint32_t maxLostPackets = 375 * 2;
} // namespace

EncodedStream::EncodedStream (const Settings& s) : settings (s)
{
    // The thread starts in the constructor body, after every member it reads has been initialised.
    thread = std::thread ([this] { run(); });
}

EncodedStream::~EncodedStream()
{
    stop();
}

void EncodedStream::stop()
{
    {
        std::lock_guard<std::mutex> lock (inputMutex);
        // A second stop(), such as the one from the destructor, finds stopping set and the thread
        // already joined, and returns at once.
        if (stopping && ! thread.joinable())
            return;
        stopping = true;
    }
    // This wakes run() so it sees stopping and leaves its loop. Joining before ending the
    // listeners means whatever finishEncoder() publishes at the thread's end still reaches them,
    // and nothing is published after.
    inputArrived.notify_all();
    if (thread.joinable())
        thread.join();

    std::lock_guard<std::mutex> lock (listenersMutex);
    for (auto& listener : listeners)
        listener->end();
    listeners.clear();
    listenerCount = 0;
}

bool EncodedStream::isWanted() const
{
    return alwaysOn.load() || listenerCount.load() > 0;
}

void EncodedStream::feed (std::shared_ptr<const std::string> packet, double sampleRate)
{
    // This is checked before taking the lock, so while no one listens and alwaysOn is off, packets
    // are thrown away without being queued; a null packet is ignored too.
    if (packet == nullptr || ! isWanted())
        return;

    {
        std::lock_guard<std::mutex> lock (inputMutex);
        if (stopping)
            return;
        // With the default of 750, a 751st packet waiting for the encoder is dropped and counted
        // instead of growing the queue.
        if (inputs.size() >= settings.mostPacketsWaiting)
        {
            ++counts.droppedPackets;
            return;
        }
        inputs.push_back ({ std::move (packet), sampleRate });
    }
    // The notify comes outside the lock, so the woken thread need not block on it at once.
    inputArrived.notify_one();
}

std::shared_ptr<Subscription> EncodedStream::subscribe (std::function<void()> wake)
{
    // Header pieces are copied in under the same lock that publish() holds. A header piece
    // published while the listener joins therefore reaches it exactly once, either among the
    // copied headers or afterwards through publish().
    auto subscription = std::make_shared<Subscription> (std::move (wake), settings.longestWait, settings.mostBytesWaiting);
    std::lock_guard<std::mutex> lock (listenersMutex);
    const auto now = Subscription::Clock::now();
    for (const auto& piece : headerPieces)
        subscription->add (piece, now);
    listeners.push_back (subscription);
    listenerCount = (int) listeners.size();
    return subscription;
}

void EncodedStream::setAlwaysOn (bool on)
{
    // The notify only wakes run() early; encoding itself begins with the next packet fed.
    alwaysOn = on;
    inputArrived.notify_one();
}

int EncodedStream::getListenerCount() const
{
    return listenerCount.load();
}

std::string EncodedStream::getProblem() const
{
    std::lock_guard<std::mutex> lock (listenersMutex);
    return problem;
}

void EncodedStream::run()
{
    // This is reused across passes. Swapping it with inputs takes the whole queue in one step, so
    // feed() is locked out only for the swap, not while the packets are encoded.
    std::deque<Input> batch;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (inputMutex);
            // Wakes now and then to notice that the last listener has left.
            inputArrived.wait_for (lock, std::chrono::milliseconds (250), [this] { return stopping || ! inputs.empty(); });
            if (stopping)
                break;
            batch.swap (inputs);
        }

        for (const auto& input : batch)
            take (input);
        batch.clear();

        // Once nobody wants the stream, the encoder is finished and its header pieces dropped. The
        // next packet fed while wanted starts a fresh encoder without ending the listeners, since
        // replacing is then false.
        if (! isWanted() && encoder != nullptr)
            finishEncoder();

        // Listeners that left or were cut off are forgotten.
        std::lock_guard<std::mutex> lock (listenersMutex);
        listeners.erase (std::remove_if (listeners.begin(), listeners.end(),
                                         [] (const auto& listener) { return listener->hasEnded(); }),
                         listeners.end());
        // Refreshing the count here is how isWanted() notices that the last listener has gone.
        listenerCount = (int) listeners.size();
    }
    // Whatever the encoder held back is published once more before the thread ends, while the
    // listeners are still attached.
    finishEncoder();
}

void EncodedStream::take (const Input& input)
{
    const auto* data = reinterpret_cast<const uint8_t*> (input.packet->data());
    // Invalid packets, and those fed before the rate is known (sampleRate 0), are skipped without
    // touching the sequence state.
    if (! isValidAudioPacket (data, (int) input.packet->size()) || input.sampleRate <= 0)
        return;

    const auto header = readPacketHeader (data);
    const int channels = header.numChannels;

    // A rate that moves by more than half a hertz counts as new: 48000 to 48000.3 keeps the
    // encoder, while 44100 to 48000 restarts it. While start fails, encoder stays null and each
    // packet tries again.
    if (encoder == nullptr || channels != streamChannels || std::abs (input.sampleRate - encoderRate) > 0.5)
    {
        startEncoder (input.sampleRate, channels);
        // After a restart, the first packet sets the sequence baseline instead of being compared
        // with the old stream's numbers.
        haveExpected = false;
        if (encoder == nullptr)
            return;
    }

    if (haveExpected && ! header.isFirstPacket)
    {
        // Unsigned subtraction wraps, so a packet behind the expected one gives a huge value.
        // Expected 10 with sequence 9 gives 0xFFFFFFFF and is skipped; sequence 13 gives 3, so
        // three packets' worth of silent frames go in first.
        const auto missing = header.sequenceNumber - expectedSequence;
        if (missing > 0x80000000u)
            return; // late or repeated: its place has been encoded already
        // A gap larger than maxLostPackets adds no silence; the stream simply continues from the
        // new number.
        if (missing > 0 && missing <= maxLostPackets)
            encodeSilence ((int64_t) missing * header.framesPerPacket);
    }
    expectedSequence = header.sequenceNumber + 1;
    haveExpected = true;

    // The samples follow the fixed-size header as interleaved floats, at the stream's full channel
    // count.
    encodeFrames (reinterpret_cast<const float*> (data + packetHeaderSize), channels, header.framesPerPacket);
}

void EncodedStream::startEncoder (double sampleRate, int channels)
{
    // This is read before finishEncoder() resets encoder, since it decides whether the current
    // listeners are ended.
    const bool replacing = encoder != nullptr;
    finishEncoder();

    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        // Clearing here, before the new encoder starts, means the header pieces it publishes are
        // the only ones kept.
        headerPieces.clear();
        // The listeners of the stream that ended start over with the new one.
        if (replacing)
        {
            for (auto& listener : listeners)
                listener->end();
            listeners.clear();
            listenerCount = 0;
        }
    }

    auto next = makeEncoder (settings.format, settings.encoder,
                             [this] (std::string&& bytes, bool isHeader) { publish (std::move (bytes), isHeader); });
    std::string error;
    // carried sets the width encodeFrames() and encodeSilence() lay samples out in; for example, 6
    // stream channels become 2 for MP3.
    const auto carried = channelsFor (settings.format, channels);
    streamChannels = channels;
    encoderRate = sampleRate;
    encodedChannels = carried;
    encoder = std::move (next);
    if (! encoder->start (sampleRate, carried, error))
    {
        // On refusal the reason is kept for getProblem(), and encoder stays null.
        encoder.reset();
        std::lock_guard<std::mutex> lock (listenersMutex);
        problem = error;
        return;
    }

    ++counts.streamsStarted;
    std::lock_guard<std::mutex> lock (listenersMutex);
    // A successful start clears the last refusal.
    problem.clear();
}

void EncodedStream::finishEncoder()
{
    if (encoder == nullptr)
        return;
    // finish() may still publish held-back pieces, which reach the current listeners before the
    // headers are cleared.
    encoder->finish();
    encoder.reset();
    std::lock_guard<std::mutex> lock (listenersMutex);
    headerPieces.clear();
}

void EncodedStream::encodeSilence (int64_t frames)
{
    counts.lostFrames += frames;
    // Silence is encoded from one zeroed buffer of at most 4096 frames, reused for every chunk:
    // 10000 lost frames go in as 4096, 4096 and 1808.
    scratch.assign ((size_t) std::min<int64_t> (frames, 4096) * (size_t) encodedChannels, 0.0f);
    while (frames > 0)
    {
        const auto chunk = (int) std::min<int64_t> (frames, 4096);
        encoder->encode (scratch.data(), chunk);
        counts.framesEncoded += chunk;
        frames -= chunk;
    }
}

void EncodedStream::encodeFrames (const float* interleaved, int channels, int frames)
{
    // Only integer formats clip to full scale. A sample that is not a finite number becomes 0 in
    // every format and is counted with the clipped ones.
    const bool clip = isInteger (settings.format);
    int64_t clipped = 0;
    scratch.resize ((size_t) frames * (size_t) encodedChannels);
    for (int i = 0; i < frames; ++i)
    {
        for (int c = 0; c < encodedChannels; ++c)
        {
            // Only the first encodedChannels of each frame are read, so an 8-channel stream in MP3
            // keeps the first two channels of every frame.
            auto x = interleaved[(size_t) (i * channels + c)];
            if (! std::isfinite (x))
            {
                x = 0.0f;
                ++clipped;
            }
            else if (clip && (x > 1.0f || x < -1.0f))
            {
                x = x > 0 ? 1.0f : -1.0f;
                ++clipped;
            }
            scratch[(size_t) (i * encodedChannels + c)] = x;
        }
    }
    counts.clippedSamples += clipped;
    encoder->encode (scratch.data(), frames);
    counts.framesEncoded += frames;
}

void EncodedStream::publish (std::string&& bytes, bool isHeader)
{
    // This runs inside the encoder's calls, on the stream's thread.
    counts.bytesEncoded += (int64_t) bytes.size();
    // One shared copy of the bytes goes to every listener.
    const auto piece = std::make_shared<const std::string> (std::move (bytes));
    const auto now = Subscription::Clock::now();

    std::lock_guard<std::mutex> lock (listenersMutex);
    // Header pieces are also kept for listeners that subscribe later.
    if (isHeader)
        headerPieces.push_back (piece);
    for (auto& listener : listeners)
        if (listener->add (piece, now) == Subscription::Added::cutOffNow)
            ++counts.listenersCutOff;
}

} // namespace reruduz::broadcast
