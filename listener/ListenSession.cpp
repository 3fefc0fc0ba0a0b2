/*
 * Runs one listener's exchange with one plug-in over a UDP socket: registerWithPlugin repeats
 * hello until a "NAME:" reply sets computerName, then the caller drives receiveOne, which filters
 * each datagram by source and dispatches it by kind. Audio packets go through StreamStats, whose
 * verdict decides whether frames are recorded as they are, preceded by silence for lost packets,
 * begun as a new stream, or dropped. Accepted frames reach the front-end only through Events. The
 * recording flag, framesRecorded and frameLimit are shared by record, handleAudio and summary, and
 * summary gathers all counters into one object.
 */
#include "ListenSession.h"

namespace reruduz::listen
{

ListenSession::ListenSession (const FoundService& pluginToUse, bool wasDiscovered, const juce::String& name, Events& eventsToTell,
                              const juce::String& localAddress)
    : plugin (pluginToUse), discovered (wasDiscovered), listenerName (name), events (eventsToTell), socket (localAddress)
{
}

bool ListenSession::startRecording (const juce::File& file, bool raw, juce::String& error)
{
    // recordingTarget is cleared when opening fails, so summary reports no file for a recording
    // that never started.
    recording = recorder.open (file, raw, error);
    recordingTarget = recording ? file : juce::File();
    return recording;
}

void ListenSession::hello() const { socket.sendTo (plugin.address, plugin.port, helloPrefix + listenerName); }
void ListenSession::bye() const { socket.sendTo (plugin.address, plugin.port, byeText); }

// Up to 6 hellos, each followed by a 0.5 s listening window, so at most about three seconds pass
// unless stopRequested ends it sooner.
bool ListenSession::registerWithPlugin (const std::atomic<bool>& stopRequested)
{
    // Registered once the plug-in answers "NAME:"; ask a few times.
    for (int attempt = 0; attempt < 6 && ! stopRequested; ++attempt)
    {
        hello();
        const auto deadline = now() + 0.5;
        while (now() < deadline)
        {
            // The timeout is never less than 1 ms, even when the deadline has all but passed.
            // receiveOne returns true for any datagram, foreign ones included, so the name must
            // also be checked.
            if (receiveOne (juce::jmax (1, (int) ((deadline - now()) * 1000))) && computerName.isNotEmpty())
                return true;
        }
    }
    // Reached when the attempts run out or a stop is asked for; a name set by an earlier reply
    // still counts as registered.
    return computerName.isNotEmpty();
}

bool ListenSession::receiveOne (int timeoutMs)
{
    // 64 KiB is enough for the largest UDP payload, so no datagram is cut short.
    uint8_t buffer[65536];
    juce::String from;
    int fromPort = 0;
    const int size = socket.receive (buffer, (int) sizeof (buffer), timeoutMs, from, fromPort);
    // Nothing arrived within timeoutMs: false, so callers can tell that no datagram was handled.
    if (size < 0)
        return false;

    // The kind is needed before the source check, because only a "NAME:" reply may fix the reply
    // address.
    const auto kind = classifyDatagram (buffer, size);

    // The plug-in answers from whichever of its addresses routing picks,
    // not always the one it was reached at: its first "NAME:" reply says which.
    if (replyAddress.isEmpty() && fromPort == plugin.port && kind == DatagramKind::nameReply)
    {
        replyAddress = from;
        if (from != plugin.address)
            events.answersFrom (from);
    }

    const auto& source = replyAddress.isNotEmpty() ? replyAddress : plugin.address;
    if (from != source || fromPort != plugin.port)
    {
        // Datagrams from any other address or port are counted and ignored, yet still reported as
        // handled.
        stats.addForeign();
        return true;
    }

    switch (kind)
    {
        case DatagramKind::audio:
            handleAudio (buffer);
            break;

        case DatagramKind::ping:
            ++pings;
            break;

        case DatagramKind::nameReply:
        {
            const auto name = datagramText (buffer, size, kind);
            if (computerName.isEmpty())
                events.registered (name);
            // The first reply's raw name goes to events, even an empty one. Storing "(unnamed)"
            // for it keeps isRegistered true.
            computerName = name.isEmpty() ? juce::String ("(unnamed)") : name;
            break;
        }

        case DatagramKind::meta:
        {
            const auto region = datagramText (buffer, size, kind);
            regions.add (region);
            events.regionName (region);
            break;
        }

        case DatagramKind::other:
            stats.addMalformed();
            break;
    }

    return true;
}

void ListenSession::handleAudio (const uint8_t* packet)
{
    const auto header = readPacketHeader (packet);
    const auto result = stats.addAudioPacket (header, now());
    // The samples follow the header and are read in place as interleaved floats.
    const auto* samples = reinterpret_cast<const float*> (packet + packetHeaderSize);
    const int channels = header.numChannels;

    switch (result.verdict)
    {
        // Silence for the missing packets goes first, e.g. 3 missing packets become 3 *
        // framesPerPacket frames, so the recording keeps the stream's timing.
        case StreamStats::Verdict::afterGap:
            record (nullptr, (juce::int64) result.missingPackets * framesPerPacket, channels);
            record (samples, framesPerPacket, channels);
            break;
        case StreamStats::Verdict::newStream:
            // The recorder opens the new stream's file before its first frames are written.
            followNewStream (channels);
            record (samples, framesPerPacket, channels);
            break;
        case StreamStats::Verdict::next:
            record (samples, framesPerPacket, channels);
            break;
        // Dropped packets reach neither the recording nor events.
        case StreamStats::Verdict::duplicate:
        case StreamStats::Verdict::late:
        case StreamStats::Verdict::otherChannels:
            return;
    }

    // The rate is passed on after every accepted packet, because the estimate improves as packets
    // arrive.
    if (recording)
        recorder.setStreamRate (stats.getRate());

    // audioLost comes before audioFrames, as Events promises: the lost span, then the frames that
    // follow it.
    if (result.verdict == StreamStats::Verdict::afterGap)
        events.audioLost ((juce::int64) result.missingPackets * framesPerPacket, channels, stats.getRate());

    events.audioPacket (packet, audioPacketSize (channels));
    events.audioFrames (samples, framesPerPacket, channels, stats.getRate());
}

/** The plug-in was prepared again: a new stream, perhaps with another channel
    count or rate. A WAV holds one layout at one rate, so the recorder keeps
    the streams apart. */
void ListenSession::followNewStream (int channels)
{
    // previousChannels is 0 for the first stream, since streamChannels starts at 0.
    const int previousChannels = streamChannels;
    streamChannels = channels;

    if (recording)
        recorder.startStream (channels);

    events.streamStarted (previousChannels, channels);
}

/** Appends frames (silence when samples is null), up to the frame limit. */
void ListenSession::record (const float* samples, juce::int64 frames, int channels)
{
    // Only so much of a long gap is filled; count what is filled.
    if (samples == nullptr)
        frames = juce::jmin (frames, WavRecorder::maxGapFillFrames);

    // Example: with a limit of 1000 and 900 frames taken, a 256-frame packet is cut to 100 frames
    // and the limit is marked as reached.
    if (frameLimit > 0)
    {
        frames = juce::jmin (frames, frameLimit - framesRecorded);
        frameLimitReached = framesRecorded + frames >= frameLimit;
    }
    // Once the limit is reached, the clamp leaves zero or fewer frames, and nothing more is taken.
    if (frames <= 0)
        return;

    // Counted even when not recording, so the frame limit also ends a session that only listens.
    framesRecorded += frames;
    if (! recording)
        return;

    if (samples == nullptr)
        recorder.writeSilence (frames, channels);
    else
        recorder.writeFrames (samples, (int) frames, channels);
}

bool ListenSession::finishRecording (double fallbackRate, juce::String& error)
{
    // Without a recording this returns false and never calls the recorder.
    return recording && recorder.finish (fallbackRate, error);
}

juce::DynamicObject::Ptr ListenSession::summary() const
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("plugin", computerName);
    o->setProperty ("service", plugin.name);
    o->setProperty ("address", plugin.address);
    o->setProperty ("replyAddress", replyAddress);
    o->setProperty ("port", plugin.port);
    o->setProperty ("discovered", discovered);
    o->setProperty ("channels", stats.getChannels());
    o->setProperty ("packets", stats.received);
    o->setProperty ("lost", stats.lost);
    o->setProperty ("duplicates", stats.duplicates);
    o->setProperty ("late", stats.late);
    o->setProperty ("malformed", stats.malformed);
    o->setProperty ("foreign", stats.foreign);
    o->setProperty ("otherChannelPackets", stats.otherChannelPackets);
    o->setProperty ("firstPacketFlags", stats.firstPacketFlags);
    o->setProperty ("streams", stats.streamStarts);
    o->setProperty ("firstSequence", (juce::int64) stats.firstSequence);
    o->setProperty ("lastSequence", (juce::int64) stats.lastSequence);
    o->setProperty ("pings", pings);
    o->setProperty ("jitterMs", stats.getJitterMs());
    o->setProperty ("longestGapMs", stats.getLongestGapMs());
    o->setProperty ("estimatedRate", stats.getEstimatedRate());
    o->setProperty ("rate", stats.getRate());
    o->setProperty ("framesRecorded", framesRecorded);
    o->setProperty ("silenceFrames", recorder.getSilenceFrames());
    // The path that was asked for; the files actually written are listed below.
    o->setProperty ("file", recording ? recordingTarget.getFullPathName() : juce::String());

    juce::Array<juce::var> fileList;
    // One entry per file the recorder wrote, with that file's own layout and rate.
    for (const auto& written : recorder.getFiles())
    {
        auto* f = new juce::DynamicObject();
        f->setProperty ("file", written.file.getFullPathName());
        f->setProperty ("channels", written.channels);
        f->setProperty ("rate", written.sampleRate);
        f->setProperty ("rateMeasured", written.rateMeasured);
        f->setProperty ("rf64", written.rf64);
        f->setProperty ("frames", written.frames);
        f->setProperty ("silenceFrames", written.silenceFrames);
        fileList.add (juce::var (f));
    }
    o->setProperty ("files", fileList);

    juce::Array<juce::var> regionList;
    for (const auto& r : regions)
        regionList.add (r);
    o->setProperty ("regions", regionList);
    return o;
}

} // namespace reruduz::listen
