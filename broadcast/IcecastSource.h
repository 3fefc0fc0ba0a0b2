#pragma once

#include "EncodedStream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace reruduz::broadcast
{

/** Publishes one encoded stream to an Icecast 2.4 server as its source,
    through libshout: a listener of the stream like any other, on a thread of
    its own, so the server's pace never reaches the encoder or the LAN.

    It reconnects with back-off (0.5 s doubling to 2 s) when the server
    restarts or cannot be reached. A refusal (a wrong password, a mount that
    another source holds) or a certificate it does not trust is said once and
    retried only every 30 s: no retry storm. Region names become the stream's
    title on MP3 mounts, where Icecast sends them to players between frames;
    Ogg mounts keep their title (a chained stream for each would stall
    browsers). */
class IcecastSource
{
public:
    struct Settings
    {
        std::string host;
        int port = 8000;
        std::string mount;        // "/mix.opus"
        std::string user = "source";
        std::string password;
        bool tls = false;         // TLS to the server (RFC 2818 style)
        std::string caFile;       // with tls: the certificate(s) to trust beyond the system's
        std::string streamName = "Zuradero Dozo";
    };

    IcecastSource (EncodedStream& stream, const Settings& settings);
    ~IcecastSource();

    void start();
    void stop();

    /** Any thread: the region name, as the title where the format allows. */
    void setTitle (const std::string& title);

    /** Any thread: one line for the status, e.g. "connected to host:8000/mix.opus". */
    std::string describe() const;

    bool isConnected() const { return connected.load(); }
    int64_t getConnects() const { return connects.load(); }
    int64_t getBytesSent() const { return bytesSent.load(); }

private:
    void run();
    void configure (void* shout);
    void publish (void* shout);
    void say (std::string text);
    bool pause (double seconds);

    EncodedStream& stream;
    const Settings settings;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::string state = "not started", title, titleSent;

    std::atomic<bool> connected { false };
    std::atomic<int64_t> connects { 0 }, bytesSent { 0 };
};

} // namespace reruduz::broadcast
