// CPU that a sending thread spends per second of audio, for the plug-in's
// transport ("ours"), for the least any sender must do at the same packet rate
// ("floor": one wake-up and one sendmmsg per packet) and for GStreamer's UDP
// sink thread. Real listeners on loopback count what arrives.
//
// One run is one measurement, printed as one line of JSON; figures only, no
// verdict. It binds the plug-in's port and 127.0.0.10 upwards, so it runs in a
// private network namespace with its loopback up:
//   unshare -n bash -c 'ip link set lo up && reruduz_transport_bench --system ours --listeners 8'
// bench/transport_vs_gstreamer.py runs it over every configuration.

#include "AudioRingBuffer.h"
#include "Protocol.h"
#include "UsbTransport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Every packet, every GStreamer caps string and every buffer size here assumes interleaved stereo.
constexpr int numChannels = 2;
// Interleaved floats in one packet's audio: framesPerPacket frames times two channels, so 128
// frames give 256 floats.
constexpr int samplesPerBlock = reruduz::framesPerPacket * numChannels;
// Caps --listeners and sizes the epoll event array in Listeners::run, so a single epoll_wait can
// report every socket at once.
constexpr int maxListeners = 64;
constexpr int64_t nsPerSecond = 1'000'000'000;

// Defaults for each flag left off the command line; parseOptions overwrites them and rejects
// combinations that make no sense.
struct Options
{
    std::string system = "ours";
    int rate = 48000;
    int listeners = 1;
    double seconds = 3.0;
    double warmup = 1.0;
    // Accepted only with --system ours; parseOptions rejects it for the other systems.
    bool hostStopped = false;
    // Adds the raw list of latencies, in arrival order, to the JSON line besides the percentiles.
    bool latencySamples = false;
    // Used only by the sleep-loop system and kept between 1 and 1000 by parseOptions.
    int sleepMs = 5;
    // Passed to execvp, so a bare name is searched on PATH.
    std::string gstLaunch = "gst-launch-1.0";
};

//==============================================================================
// Time: CLOCK_MONOTONIC throughout, the clock clock_nanosleep waits on.
int64_t monotonicNs()
{
    // Zero-initialised so a failed clock_gettime yields 0 rather than stack garbage.
    timespec ts {};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds folded into one count: 2 s and 5 ns give 2000000005.
    return (int64_t) ts.tv_sec * nsPerSecond + ts.tv_nsec;
}

void sleepUntil (int64_t deadlineNs)
{
    // Splits an absolute deadline back into a timespec: 1500000000 ns becomes { 1, 500000000 }.
    timespec ts { (time_t) (deadlineNs / nsPerSecond), (long) (deadlineNs % nsPerSecond) };
    // clock_nanosleep returns the error number instead of setting errno; with TIMER_ABSTIME,
    // restarting after a signal waits for the same instant, so an interruption never lengthens the
    // sleep.
    while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

// Relative sleeps are built on the absolute one, so they also use CLOCK_MONOTONIC.
void sleepSeconds (double s) { sleepUntil (monotonicNs() + (int64_t) (s * 1e9)); }

/** Block n starts n * 128 frames of audio time after the stream's start:
    absolute deadlines, so a late wake-up never shifts the ones after it. */
int64_t blockDeadline (int64_t startNs, int64_t block, int rate)
{
    // Multiplies before dividing so the result stays exact in integers: at 48000 Hz block 3 starts
    // 3 * 128 * 1e9 / 48000 = 8000000 ns after startNs, although one block alone is 2666666.67 ns.
    return startNs + block * reruduz::framesPerPacket * nsPerSecond / rate;
}

/** A deterministic stereo ramp: what the samples are does not matter to the
    sender, only that every block carries fresh ones. */
void fillBlock (float* samples, int64_t block)
{
    // Two floats per frame, left then right, as the packet and the ring both carry them.
    for (int i = 0; i < reruduz::framesPerPacket; ++i)
    {
        const int64_t frame = block * reruduz::framesPerPacket + i;
        // Values cycle through 0 to 0.999; the right channel is one step ahead, so frame 0 gives
        // left 0 and right 0.001.
        samples[2 * i] = (float) ((frame * 7) % 1000) * 0.001f;
        samples[2 * i + 1] = (float) ((frame * 7 + 1) % 1000) * 0.001f;
    }
}

//==============================================================================
/** A named thread running a loop until stop(): what every part of the bench
    that runs on its own thread shares. */
class WorkerThread
{
public:
    // Joins before the members go, so the loop never outlives the object whose members its lambda
    // captured.
    ~WorkerThread() { stop(); }

    // Call once per WorkerThread: assigning a new std::thread over a joinable one calls
    // std::terminate. The name must outlive the thread; every caller passes a string literal.
    void start (const char* name, std::function<void (const std::atomic<bool>& stopping)> loop)
    {
        thread = std::thread ([this, name, loop = std::move (loop)] {
            // This is the name findThread later reads back from /proc/<pid>/task/<tid>/comm; Linux
            // keeps at most 15 characters of it.
            pthread_setname_np (pthread_self(), name);
            // The loop polls the flag it is handed; stop() only sets the flag and cannot interrupt
            // the loop, so each loop bounds its own sleeps.
            loop (stopping);
        });
    }

    void stop()
    {
        // Makes stop() a no-op before start() and on a second call, which lets owners call it
        // explicitly and again from their destructors.
        if (! thread.joinable())
            return;
        // The flag is never reset, so a loop started again after stop() would end at once.
        stopping = true;
        thread.join();
    }

private:
    std::thread thread;
    // Atomic because the owner's thread writes it while the loop's thread reads it.
    std::atomic<bool> stopping { false };
};

//==============================================================================
// Per-thread accounting from /proc.
struct ThreadCounters
{
    // Time the thread spent on a CPU, from the first field of schedstat.
    int64_t cpuNs = 0;
    int64_t contextSwitches = 0; // each one a wake-up or a preemption
};

// For example, pid 100, tid 105 and "comm" give "/proc/100/task/105/comm".
std::string taskPath (pid_t pid, pid_t tid, const char* file)
{
    return "/proc/" + std::to_string (pid) + "/task/" + std::to_string (tid) + "/" + file;
}

ThreadCounters readThreadCounters (pid_t pid, pid_t tid)
{
    ThreadCounters counters;
    // Only the first number of schedstat is read; if the file cannot be opened, cpuNs stays 0.
    std::ifstream (taskPath (pid, tid, "schedstat")) >> counters.cpuNs;

    std::ifstream status (taskPath (pid, tid, "status"));
    for (std::string line; std::getline (status, line);)
    {
        // rfind with position 0 is a prefix test; voluntary and involuntary switches are summed
        // into one count.
        if (line.rfind ("voluntary_ctxt_switches:", 0) == 0 || line.rfind ("nonvoluntary_ctxt_switches:", 0) == 0)
            counters.contextSwitches += std::atoll (line.substr (line.find (':') + 1).c_str());
    }
    // Both files are read separately, so the two counters are not taken at exactly the same
    // instant.
    return counters;
}

struct TaskName
{
    pid_t tid;
    std::string name;
};

// Lists every thread of a process with its name; returns an empty list if the process is gone.
std::vector<TaskName> listThreads (pid_t pid)
{
    std::vector<TaskName> tasks;
    const auto dirPath = "/proc/" + std::to_string (pid) + "/task";
    DIR* dir = opendir (dirPath.c_str());
    if (dir == nullptr)
        return tasks;

    while (const dirent* entry = readdir (dir))
    {
        // Skips the "." and ".." entries of the directory.
        if (entry->d_name[0] == '.')
            continue;
        const auto tid = (pid_t) std::atoi (entry->d_name);
        std::string name;
        // getline drops the trailing newline that comm ends with, so the name compares equal to
        // the one that was set.
        std::getline (std::ifstream (taskPath (pid, tid, "comm")), name);
        tasks.push_back ({ tid, name });
    }
    closedir (dir);
    return tasks;
}

// Returns the first thread with that name, or -1 if none has it; thread names must be unique for
// this to find the intended one.
pid_t findThread (pid_t pid, const std::string& name)
{
    for (const auto& task : listThreads (pid))
        if (task.name == name)
            return task.tid;
    // Every caller treats a negative result as a failure of the run.
    return -1;
}

//==============================================================================
/** When each block was handed to the sender, by block number, for the
    listeners to turn arrivals into latencies. 65536 blocks outlast any run
    (11 minutes at 96 kHz) before an index comes round again. */
class BlockClock
{
public:
    // The block number is masked into a slot: block 65537 lands in slot 1. The release store pairs
    // with the acquire in timeOf, so the listener thread reads a complete value written by the
    // host or floor thread.
    void record (int64_t block, int64_t timeNs) { times[(size_t) (block & mask)].store (timeNs, std::memory_order_release); }
    // A slot never written reads 0, because the vector's elements are value-initialised;
    // handleDatagram ignores such zeros.
    int64_t timeOf (int64_t block) const { return times[(size_t) (block & mask)].load (std::memory_order_acquire); }

private:
    // One less than a power of two, so block & mask equals block modulo 65536 and indices wrap
    // without a division.
    static constexpr int64_t mask = 65535;
    // Built with a count because std::atomic can be neither copied nor moved; the vector is never
    // resized after construction.
    std::vector<std::atomic<int64_t>> times = std::vector<std::atomic<int64_t>> (mask + 1);
};

//==============================================================================
/** The listeners: one UDP socket each on 127.0.0.(10 + i), all read by one
    thread. Each counts packets and the gaps in their sequence numbers; the
    first one also records latencies while the window is open. */
class Listeners
{
public:
    // Decides how handleDatagram finds sequence numbers and whether it pays attention to the
    // plug-in's control replies.
    enum class Wire
    {
        reruduz, // our header: 32-bit sequence number, frame counter
        rtp      // 16-bit RTP sequence number in bytes 2-3
    };

    // Sums over all sockets, produced by totals().
    struct Counts
    {
        int64_t received = 0;
        int64_t missing = 0;
    };

    // A null clock turns latency recording off; a count of 0 builds an object with no sockets,
    // which the sleep loop uses.
    Listeners (int count, Wire wireToRead, const BlockClock* clockOrNull)
        : wire (wireToRead), blockClock (clockOrNull), sockets ((size_t) count)
    {
        // One epoll instance watches every socket; each event carries its socket's index in
        // data.u32.
        epollFd = epoll_create1 (EPOLL_CLOEXEC);

        for (int i = 0; i < count; ++i)
        {
            auto& s = sockets[(size_t) i];
            // Non-blocking, so the drain loop in run can read until the socket is empty without
            // stalling.
            s.fd = socket (AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

            // Room for a long stall of this thread: a listener that drops
            // packets would be counted against the sender.
            const int bufferBytes = 4 << 20;
            // SO_RCVBUFFORCE ignores the system's rmem_max but needs CAP_NET_ADMIN; when it is
            // refused, SO_RCVBUF asks for the same size, which the kernel caps at rmem_max.
            if (setsockopt (s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof (bufferBytes)) != 0)
                setsockopt (s.fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof (bufferBytes));

            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK + 9 + (uint32_t) i); // 127.0.0.10 + i
            if (bind (s.fd, (const sockaddr*) &address, sizeof (address)) != 0)
                throw std::runtime_error ("cannot bind a listener to 127.0.0." + std::to_string (10 + i)
                                          + " (run in a network namespace with lo up)");

            // Reads back the port the kernel chose; addressOf hands it to the floor and GStreamer
            // senders as the destination.
            socklen_t length = sizeof (s.address);
            getsockname (s.fd, (sockaddr*) &s.address, &length);

            epoll_event event {};
            event.events = EPOLLIN;
            event.data.u32 = (uint32_t) i;
            epoll_ctl (epollFd, EPOLL_CTL_ADD, s.fd, &event);
        }
    }

    // The reading thread is joined before the sockets and the epoll descriptor are closed under
    // it.
    ~Listeners()
    {
        stop();
        for (auto& s : sockets)
            close (s.fd);
        close (epollFd);
    }

    /** Listeners of the plug-in say hello at once and every second after. */
    void start (bool sayHello, int64_t maxLatencies)
    {
        // Written before worker.start, so creating the thread publishes it to the listener thread.
        keepAlive = sayHello;
        // Sized once, before the thread starts, so handleDatagram never reallocates; at least one
        // slot even when maxLatencies is 0. numLatencies is not reset, so start runs once per
        // object.
        latenciesNs.assign ((size_t) std::max<int64_t> (maxLatencies, 1), 0);
        worker.start ("bench-listen", [this] (const std::atomic<bool>& stopping) { run (stopping); });
    }

    void stop() { worker.stop(); }

    int size() const { return (int) sockets.size(); }
    const sockaddr_in& addressOf (int i) const { return sockets[(size_t) i].address; }

    // std::all_of over no sockets is true, so with zero listeners runOurs passes its registration
    // wait at once.
    bool allRegistered() const
    {
        return std::all_of (sockets.begin(), sockets.end(), [] (const Socket& s) { return s.registered.load(); });
    }

    // True once every socket has counted at least one datagram; runGStreamer waits on it.
    bool allReceiving() const
    {
        return std::all_of (sockets.begin(), sockets.end(), [] (const Socket& s) { return s.received.load() > 0; });
    }

    // Each counter is read on its own while the listener thread keeps counting, so the totals are
    // not a single atomic snapshot.
    Counts totals() const
    {
        Counts counts;
        for (const auto& s : sockets)
        {
            counts.received += s.received.load();
            counts.missing += s.missing.load();
        }
        return counts;
    }

    // Read relaxed by the listener thread; it gates only which arrivals become latencies, not the
    // counts.
    void setWindowOpen (bool open) { windowOpen = open; }

    /** Latencies seen by the first listener while the window was open. */
    std::vector<int64_t> latencies() const
    {
        // The acquire load pairs with the release store in handleDatagram, so the first n entries
        // are fully written before they are copied.
        const auto n = (size_t) numLatencies.load (std::memory_order_acquire);
        return { latenciesNs.begin(), latenciesNs.begin() + (std::ptrdiff_t) n };
    }

private:
    // seenAny and nextSequence are touched only by the listener thread and stay plain; the three
    // atomics are also read from the main thread.
    struct Socket
    {
        int fd = -1;
        sockaddr_in address {};
        bool seenAny = false;
        uint32_t nextSequence = 0;
        std::atomic<bool> registered { false };
        std::atomic<int64_t> received { 0 };
        std::atomic<int64_t> missing { 0 };
    };

    // Up to 32 datagrams per recvmmsg call, each in a 2048-byte slot; a longer datagram is
    // truncated to its slot.
    static constexpr int batchSize = 32;
    static constexpr int datagramBytes = 2048;

    void run (const std::atomic<bool>& stopping)
    {
        // One flat buffer; slot m starts at m * datagramBytes.
        std::vector<uint8_t> buffers ((size_t) (batchSize * datagramBytes));
        // The headers are set up once and reused; msg_name is left null, so senders' addresses are
        // not recorded.
        mmsghdr messages[batchSize] {};
        iovec vectors[batchSize] {};
        for (int m = 0; m < batchSize; ++m)
        {
            vectors[m] = { buffers.data() + m * datagramBytes, (size_t) datagramBytes };
            messages[m].msg_hdr.msg_iov = &vectors[m];
            messages[m].msg_hdr.msg_iovlen = 1;
        }

        epoll_event events[maxListeners];
        // Starts at 0, so the first pass sends hellos at once when keepAlive is set.
        int64_t nextHelloNs = 0;

        while (! stopping)
        {
            // Checked once per pass, and a pass waits at most 50 ms in epoll_wait, so a hello goes
            // out at most about 50 ms past its second.
            if (keepAlive && monotonicNs() >= nextHelloNs)
            {
                sayHelloFromAll();
                nextHelloNs = monotonicNs() + nsPerSecond;
            }

            // The 50 ms timeout lets the loop see stopping, and keep saying hello, even when
            // nothing arrives.
            const int ready = epoll_wait (epollFd, events, maxListeners, 50);

            for (int e = 0; e < ready; ++e)
            {
                auto& s = sockets[events[e].data.u32];
                // Only socket 0 records latencies; the others only count packets.
                const bool first = events[e].data.u32 == 0;

                // Drains the socket in batches until recvmmsg finds nothing or returns a short
                // batch.
                for (;;)
                {
                    const int got = recvmmsg (s.fd, messages, batchSize, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;

                    // One timestamp per batch: every datagram in it is taken to have arrived when
                    // recvmmsg returned.
                    const int64_t now = monotonicNs();
                    for (int m = 0; m < got; ++m)
                        handleDatagram (s, first, buffers.data() + m * datagramBytes, (int) messages[m].msg_len, now);

                    if (got < batchSize)
                        break;
                }
            }
        }
    }

    void sayHelloFromAll()
    {
        sockaddr_in plugin {};
        plugin.sin_family = AF_INET;
        plugin.sin_port = htons ((uint16_t) reruduz::listenPort);
        plugin.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        for (int i = 0; i < size(); ++i)
        {
            // The suffix differs per listener, so each hello is distinct.
            const auto hello = std::string (reruduz::helloPrefix) + "bench-" + std::to_string (i);
            sendto (sockets[(size_t) i].fd, hello.data(), hello.size(), 0, (const sockaddr*) &plugin, sizeof (plugin));
        }
    }

    void handleDatagram (Socket& s, bool first, const uint8_t* data, int numBytes, int64_t nowNs)
    {
        if (wire == Wire::rtp)
        {
            // Accepts only datagrams with at least the 12-byte fixed RTP header and version 2 in
            // the top two bits of byte 0; the sequence number is big-endian, so bytes 0x01 0x02
            // read as 258.
            if (numBytes >= 12 && (data[0] >> 6) == 2)
                countSequence (s, (uint32_t) (data[2] << 8 | data[3]), 0xffff);
            return;
        }

        const auto kind = reruduz::classifyDatagram (data, numBytes);

        // The plug-in's answer to a hello; allRegistered waits for one on every socket.
        if (kind == reruduz::DatagramKind::nameReply)
            s.registered = true;

        if (kind != reruduz::DatagramKind::audio)
            return;

        const auto header = reruduz::readPacketHeader (data);
        // The full 32-bit range, so wrapping happens at 2^32 rather than 2^16.
        countSequence (s, header.sequenceNumber, 0xffffffff);

        if (first && blockClock != nullptr && windowOpen.load (std::memory_order_relaxed))
        {
            // The packet is due once its last frame has been written.
            const int64_t lastFrame = (int64_t) header.frameCounter + reruduz::framesPerPacket - 1;
            // The block the host wrote last for this packet: with 128-frame packets, frameCounter
            // 256 gives last frame 383 and block 2.
            const int64_t writtenNs = blockClock->timeOf (lastFrame / reruduz::framesPerPacket);
            // A relaxed load is enough because this thread is the only writer of numLatencies.
            const auto n = numLatencies.load (std::memory_order_relaxed);

            // Skips slots never stamped, and stops recording quietly once the buffer is full.
            if (writtenNs > 0 && n < (int64_t) latenciesNs.size())
            {
                latenciesNs[(size_t) n] = nowNs - writtenNs;
                // Publishes the entry before the count that exposes it to latencies().
                numLatencies.store (n + 1, std::memory_order_release);
            }
        }
    }

    // Worked example with mask 0xffff: expecting 65535 and receiving 2 gives gap (2 - 65535) &
    // 0xffff = 3, the packets 65535, 0 and 1. Receiving 8 while expecting 10 gives 65534, more
    // than half the range, so it counts as a late packet and not as loss.
    static void countSequence (Socket& s, uint32_t sequence, uint32_t mask)
    {
        // Every datagram counts as received, late and repeated ones included.
        s.received.fetch_add (1, std::memory_order_relaxed);

        if (s.seenAny)
        {
            // A gap forward is loss; a step back (a late or repeated packet) is not.
            const uint32_t gap = (sequence - s.nextSequence) & mask;
            if (gap <= mask / 2)
                s.missing.fetch_add (gap, std::memory_order_relaxed);
            else
                return;
        }

        // The first packet only sets the baseline; nothing before it counts as lost.
        s.seenAny = true;
        // Masking keeps the next expected number inside the wire's range: 65535 + 1 becomes 0 for
        // RTP.
        s.nextSequence = (sequence + 1) & mask;
    }

    // Set once by the constructor and read without locking by the listener thread.
    const Wire wire;
    // Not owned; it must outlive this object, which the run functions ensure by declaring it
    // first.
    const BlockClock* blockClock;
    std::vector<Socket> sockets;
    int epollFd = -1;
    // Written only by start, before the thread exists.
    bool keepAlive = false;
    WorkerThread worker;
    std::atomic<bool> windowOpen { false };
    // Written only by the listener thread; read after it through latencies() up to numLatencies.
    std::vector<int64_t> latenciesNs;
    std::atomic<int64_t> numLatencies { 0 };
};

//==============================================================================
/** A host's audio thread: one block of 128 stereo frames every 128 frames of
    audio time, written into the ring while the transport has listeners (as
    the processor does), or nothing at all while the host is stopped. */
class HostEmulation
{
public:
    // Holds references only; the caller keeps the ring, the transport and the clock alive for
    // longer, which runOurs ensures by declaring them before this object.
    HostEmulation (reruduz::AudioRingBuffer& ringToFill, const reruduz::UsbTransport& transportToFeed,
                   BlockClock& clock, int sampleRate, bool stopped)
        : ring (ringToFill), transport (transportToFeed), blockClock (clock), rate (sampleRate), hostStopped (stopped)
    {
    }

    ~HostEmulation() { stop(); }

    void start()
    {
        // The thread is named bench-host, so it never matches the transport's thread when looked
        // up by name.
        worker.start (threadName, [this] (const std::atomic<bool>& stopping) { run (stopping); });
    }

    void stop() { worker.stop(); }

    // Counts the blocks dropped because the ring was too full to take a whole block.
    int64_t overflows() const { return ringOverflows.load(); }

private:
    static constexpr const char* threadName = "bench-host";

    void run (const std::atomic<bool>& stopping)
    {
        // One packet's worth of interleaved samples on this thread's stack.
        float block[samplesPerBlock];
        int64_t blocksWritten = 0; // the transport's frame counter / 128 of the packet that carries it
        const int64_t startNs = monotonicNs();

        // n advances on every deadline, written or not, so the host's timing stays steady through
        // stopped or disconnected spells.
        for (int64_t n = 0; ! stopping; ++n)
        {
            sleepUntil (blockDeadline (startNs, n, rate));

            // As the processor does, nothing is written while no one listens; blocksWritten does
            // not advance, so it keeps following what actually enters the ring.
            if (hostStopped || ! transport.isConnected())
                continue;

            fillBlock (block, n);

            // A block goes into the ring whole or not at all; a dropped block does not advance
            // blocksWritten, so the stamps still line up with the frame counter.
            if (ring.getFreeSpace() < samplesPerBlock)
            {
                ringOverflows.fetch_add (1);
                continue;
            }

            // Stamped before the write: the transport may send it at once.
            blockClock.record (blocksWritten++, monotonicNs());
            // The ring takes samples, not frames: 256 floats for 128 stereo frames.
            ring.write (block, samplesPerBlock);
        }
    }

    reruduz::AudioRingBuffer& ring;
    const reruduz::UsbTransport& transport;
    BlockClock& blockClock;
    const int rate;
    const bool hostStopped;
    WorkerThread worker;
    std::atomic<int64_t> ringOverflows { 0 };
};

//==============================================================================
/** The least a sender at this packet rate must do: wake at each packet's
    deadline, write the packet, and hand it for every listener to the kernel in
    one sendmmsg call. */
class FloorSender
{
public:
    // All messages share one iovec over one packet buffer, so a single sendmmsg sends the same
    // bytes to every listener.
    FloorSender (const Listeners& listeners, BlockClock& clock, int sampleRate)
        : blockClock (clock), rate (sampleRate), packet ((size_t) reruduz::audioPacketSize (numChannels))
    {
        // Left unbound; the kernel binds it to an ephemeral port at the first send.
        fd = socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

        for (int i = 0; i < listeners.size(); ++i)
            destinations.push_back (listeners.addressOf (i));

        payload = { packet.data(), packet.size() };
        // The message headers point into destinations and payload, which are never resized after
        // this, so the pointers stay valid.
        messages.resize (destinations.size());
        for (size_t i = 0; i < destinations.size(); ++i)
        {
            messages[i].msg_hdr.msg_name = &destinations[i];
            messages[i].msg_hdr.msg_namelen = sizeof (sockaddr_in);
            messages[i].msg_hdr.msg_iov = &payload;
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    ~FloorSender()
    {
        stop();
        close (fd);
    }

    void start()
    {
        worker.start (threadName, [this] (const std::atomic<bool>& stopping) { run (stopping); });
    }

    void stop() { worker.stop(); }

private:
    static constexpr const char* threadName = "bench-floor";

    void run (const std::atomic<bool>& stopping)
    {
        const int64_t startNs = monotonicNs();

        for (int64_t n = 0; ! stopping; ++n)
        {
            sleepUntil (blockDeadline (startNs, n, rate));
            // Stamped under the same n that becomes the sequence number and frame counter, so the
            // listener's lastFrame / framesPerPacket maps back to this slot.
            blockClock.record (n, monotonicNs());

            reruduz::PacketHeader header;
            header.sequenceNumber = (uint32_t) n;
            // For n = 5 with 128-frame packets, this gives sequence 5 and frameCounter 640.
            header.frameCounter = (uint32_t) (n * reruduz::framesPerPacket);
            header.framesPerPacket = (uint16_t) reruduz::framesPerPacket;
            header.numChannels = (uint8_t) numChannels;
            header.isFirstPacket = n == 0 ? 1 : 0;
            reruduz::writePacketHeader (packet.data(), header);
            // The samples start right after the header, written as floats in place.
            fillBlock (reinterpret_cast<float*> (packet.data() + reruduz::packetHeaderSize), n);

            // sendmmsg may send fewer messages than asked; the loop resumes at the first unsent
            // one, and gives up on this packet on error, which the listeners then count as loss.
            for (size_t sent = 0; sent < messages.size();)
            {
                const int done = sendmmsg (fd, messages.data() + sent, (unsigned) (messages.size() - sent), 0);
                if (done <= 0)
                    break;
                sent += (size_t) done;
            }
        }
    }

    BlockClock& blockClock;
    const int rate;
    int fd = -1;
    std::vector<uint8_t> packet;
    std::vector<sockaddr_in> destinations;
    std::vector<mmsghdr> messages;
    iovec payload {};
    WorkerThread worker;
};

//==============================================================================
/** gst-launch-1.0 sending the same stream (128-frame buffers, stereo) as
    RTP L24 to the listeners, in this process's network namespace. */
class GStreamerSender
{
public:
    GStreamerSender (const std::string& gstLaunch, const Listeners& listeners, int rate)
    {
        std::string clients = "clients=";
        for (int i = 0; i < listeners.size(); ++i)
        {
            const auto& a = listeners.addressOf (i);
            char text[INET_ADDRSTRLEN];
            inet_ntop (AF_INET, &a.sin_addr, text, sizeof (text));
            clients += (i > 0 ? "," : "") + std::string (text) + ":" + std::to_string (ntohs (a.sin_port));
        }

        // audiotestsrc is live, so it runs at real-time pace in 128-sample buffers; audioconvert
        // turns F32LE into what rtpL24pay accepts; the queue puts the sink on a thread of its own.
        const std::vector<std::string> args {
            gstLaunch, "-q",
            "audiotestsrc", "is-live=true", "samplesperbuffer=" + std::to_string (reruduz::framesPerPacket), "!",
            "audio/x-raw,format=F32LE,rate=" + std::to_string (rate) + ",channels=2", "!",
            "audioconvert", "!", "rtpL24pay", "!", "queue", "!", "multiudpsink", clients
        };

        // The pointers point into args, which lives until execvp replaces the child's image.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        // Taken before fork, so the child can tell whether its parent already died.
        const pid_t parent = getpid();
        // In the parent, pid stays negative if fork fails; isRunning then reports false.
        pid = fork();
        if (pid == 0)
        {
            // Never outlive the benchmark, however it ends.
            prctl (PR_SET_PDEATHSIG, SIGKILL);
            // Closes the window before prctl: a parent that died first would never trigger the
            // death signal.
            if (getppid() != parent)
                _exit (127);
            // Our standard output carries the JSON line alone.
            const int devNull = open ("/dev/null", O_WRONLY);
            dup2 (devNull, STDOUT_FILENO);
            // Returns only on failure; 127 is the usual status for a command that cannot be run.
            execvp (argv[0], argv.data());
            // _exit skips atexit handlers and does not flush stdio buffers copied from the parent.
            _exit (127);
        }
    }

    ~GStreamerSender()
    {
        // Reaps a child that already ended, so no signal goes to a pid that may since have been
        // reused.
        if (! isRunning())
            return;
        kill (pid, SIGTERM);
        waitpid (pid, nullptr, 0);
    }

    pid_t processId() const { return pid; }

    /** Reaps the process once it has ended: its pid is never signalled after. */
    bool isRunning()
    {
        // WNOHANG returns 0 while the child runs; any other result, whether reaped or an error,
        // marks it as ended.
        if (pid > 0 && waitpid (pid, nullptr, WNOHANG) != 0)
            pid = -1;
        return pid > 0;
    }

private:
    pid_t pid = -1;
};

//==============================================================================
struct Measurement
{
    std::string thread;
    double windowSeconds = 0;
    double cpuMsPerSecond = 0;
    double wakeupsPerSecond = 0;
    int64_t packetsReceived = 0;
    int64_t lost = 0;
};

/** Accounts the thread over the window, and the listeners' counts over the
    same window (gaps found shortly after its end still count). */
Measurement measureWindow (pid_t pid, pid_t tid, const std::string& threadName, Listeners& listeners, double seconds)
{
    // Listener totals are taken before the window so that only this window's packets count.
    const auto countsBefore = listeners.totals();
    const auto before = readThreadCounters (pid, tid);
    const int64_t startNs = monotonicNs();
    // Opened after the CPU snapshot and closed after the second one, so recorded latencies fall
    // inside the measured interval.
    listeners.setWindowOpen (true);

    sleepUntil (startNs + (int64_t) (seconds * 1e9));

    const auto after = readThreadCounters (pid, tid);
    const int64_t endNs = monotonicNs();
    // Received packets count up to the window's end exactly.
    const auto receivedAtEnd = listeners.totals().received;
    listeners.setWindowOpen (false);

    // A 50 ms grace period, so gaps revealed by packets arriving just after the end still count as
    // lost.
    sleepSeconds (0.05);
    const auto countsAfter = listeners.totals();

    Measurement m;
    m.thread = threadName;
    m.windowSeconds = (double) (endNs - startNs) / 1e9;
    // CPU milliseconds per second of wall time: 2.5 ms over 3.0 s gives 0.8333; dividing by 10
    // gives a percentage of one core.
    m.cpuMsPerSecond = (double) (after.cpuNs - before.cpuNs) / 1e6 / m.windowSeconds;
    m.wakeupsPerSecond = (double) (after.contextSwitches - before.contextSwitches) / m.windowSeconds;
    m.packetsReceived = receivedAtEnd - countsBefore.received;
    // Loss is the rise in missing packets, over all listeners, across the window plus the grace
    // period.
    m.lost = countsAfter.missing - countsBefore.missing;
    return m;
}

// Polls every 10 ms; returns true once the condition holds and false once the timeout passes.
bool waitFor (double timeoutSeconds, const std::function<bool()>& condition)
{
    const int64_t deadline = monotonicNs() + (int64_t) (timeoutSeconds * 1e9);
    while (! condition())
    {
        if (monotonicNs() > deadline)
            return false;
        sleepSeconds (0.01);
    }
    return true;
}

/** Room for every packet of the window (and then some) at this rate. */
int64_t latencyCapacity (const Options& options)
{
    // With 3 s at 48000 Hz and 128-frame packets: 4 * 48000 / 128 + 1000 = 2500 slots. Only the
    // first listener records, so this covers one listener.
    return (int64_t) ((options.seconds + 1.0) * options.rate / reruduz::framesPerPacket) + 1000;
}

//==============================================================================
// JSON: one flat object, written by hand.
class JsonLine
{
public:
    // Separate int and int64_t overloads keep calls with either type from becoming ambiguous
    // between bool and double.
    void add (const std::string& key, const std::string& value) { field (key) << quoted (value); }
    void add (const std::string& key, bool value) { field (key) << (value ? "true" : "false"); }
    void add (const std::string& key, int64_t value) { field (key) << value; }
    void add (const std::string& key, int value) { field (key) << value; }

    void add (const std::string& key, double value)
    {
        char text[32];
        // Four decimals: 0.83333 prints as 0.8333.
        std::snprintf (text, sizeof (text), "%.4f", value);
        field (key) << text;
    }

    void addNull (const std::string& key) { field (key) << "null"; }

    void addList (const std::string& key, const std::vector<std::string>& texts)
    {
        auto& out = field (key);
        out << '[';
        for (size_t i = 0; i < texts.size(); ++i)
            out << (i > 0 ? "," : "") << quoted (texts[i]);
        out << ']';
    }

    void addList (const std::string& key, const std::vector<int64_t>& numbers)
    {
        auto& out = field (key);
        out << '[';
        for (size_t i = 0; i < numbers.size(); ++i)
            out << (i > 0 ? "," : "") << numbers[i];
        out << ']';
    }

    // Fields accumulate without braces; the braces are added only here.
    std::string text() const { return "{" + body.str() + "}"; }

private:
    /** Thread names and error texts come from elsewhere: control bytes,
        quotes and backslashes are escaped. */
    static std::string quoted (const std::string& text)
    {
        std::string out = "\"";
        for (const char character : text)
        {
            const auto c = (unsigned char) character;
            if (c == '"' || c == '\\')
                out += { '\\', character };
            else if (c < 0x20)
                out += "\\u00" + std::string (1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
            else
                out += character;
        }
        return out + "\"";
    }

    std::ostringstream& field (const std::string& key)
    {
        // A comma precedes every field except the first, since tellp is 0 only while nothing has
        // been written. Keys are not escaped; every key here is a literal.
        body << (body.tellp() > 0 ? "," : "") << '"' << key << "\":";
        return body;
    }

    std::ostringstream body;
};

void addLatencies (JsonLine& json, std::vector<int64_t> latenciesNs, bool withSamples)
{
    const char* names[] = { "latency_p50_us", "latency_p90_us", "latency_p99_us", "latency_max_us" };
    const double ranks[] = { 0.50, 0.90, 0.99, 1.0 };
    // The count is written even when it is 0, so the key appears on every line.
    json.add ("latency_count", (int64_t) latenciesNs.size());

    std::vector<int64_t> micros;
    for (auto ns : latenciesNs)
        micros.push_back (ns / 1000);
    // Sorted on a copy; micros keeps arrival order for the sample list.
    std::vector<int64_t> sorted = micros;
    std::sort (sorted.begin(), sorted.end());

    for (int i = 0; i < 4; ++i)
    {
        // With no samples, each percentile is written as null rather than 0.
        if (sorted.empty())
        {
            json.addNull (names[i]);
            continue;
        }
        // Nearest rank.
        const auto rank = (size_t) std::max (1.0, std::ceil (ranks[i] * (double) sorted.size()));
        json.add (names[i], sorted[rank - 1]);
    }

    if (withSamples)
        json.addList ("latency_samples_us", micros);
}

/** Reports and ends the run there: threads still running (the transport's,
    the listeners') must not meet the destructors of a normal exit. */
[[noreturn]] void fail (JsonLine& json, const std::string& message)
{
    json.add ("error", message);
    // Prints whatever fields were added before the error, so a failed run still yields one JSON
    // line.
    std::printf ("%s\n", json.text().c_str());
    std::fflush (stdout);
    // fflush is needed first because _exit does not flush stdio; _exit itself skips every
    // destructor.
    _exit (1);
}

//==============================================================================
/** An empty pass of the transport's loop and nothing else: one read of a UDP
    socket that finds nothing, then one sleep. What this costs is the floor of
    the transport's idle cost on the machine: the wake-ups themselves. */
class SleepLoop
{
public:
    explicit SleepLoop (int sleepMilliseconds) : sleepMs (sleepMilliseconds)
    {
        fd = socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    }

    ~SleepLoop()
    {
        stop();
        close (fd);
    }

    void start()
    {
        worker.start (threadName, [this] (const std::atomic<bool>& stopping) { run (stopping); });
    }

    void stop() { worker.stop(); }

private:
    static constexpr const char* threadName = "bench-sleep";

    void run (const std::atomic<bool>& stopping)
    {
        uint8_t datagram[reruduz::maxControlDatagramSize];

        while (! stopping)
        {
            // The result is discarded; a non-blocking read of an empty socket returns at once.
            [[maybe_unused]] const auto numRead = recv (fd, datagram, sizeof (datagram), MSG_DONTWAIT);
            // The sleep is relative, so each pass's own cost adds to its period: 5 ms allows at
            // most about 200 passes per second.
            const timespec pause { 0, (long) sleepMs * 1'000'000L };
            nanosleep (&pause, nullptr);
        }
    }

    const int sleepMs;
    int fd = -1;
    WorkerThread worker;
};

int runSleepLoop (const Options& options, JsonLine& json)
{
    // Empty listeners, so measureWindow has totals to read, and they stay 0.
    Listeners none (0, Listeners::Wire::reruduz, nullptr);
    SleepLoop loop (options.sleepMs);
    loop.start();
    sleepSeconds (options.warmup);

    // Looked up only after the warm-up, by the name the loop's thread gave itself.
    const pid_t tid = findThread (getpid(), "bench-sleep");
    if (tid < 0)
        fail (json, "no thread named bench-sleep");

    const auto m = measureWindow (getpid(), tid, "bench-sleep", none, options.seconds);
    loop.stop();

    json.add ("thread", m.thread);
    json.add ("sleep_ms", options.sleepMs);
    json.add ("window_s", m.windowSeconds);
    json.add ("cpu_ms_per_s", m.cpuMsPerSecond);
    json.add ("wakeups_per_s", m.wakeupsPerSecond);
    // Zeros keep every system's line to the same set of keys.
    json.add ("packets_expected", (int64_t) 0);
    json.add ("packets_received", (int64_t) 0);
    json.add ("lost", (int64_t) 0);
    json.add ("ring_overflows", (int64_t) 0);
    addLatencies (json, {}, false);
    return 0;
}

//==============================================================================
int runOurs (const Options& options, JsonLine& json)
{
    // Destroyed in reverse order, so the host goes first, before the ring and transport it refers
    // to, and the listeners before the clock.
    BlockClock blockClock;
    Listeners listeners (options.listeners, Listeners::Wire::reruduz, &blockClock);
    reruduz::AudioRingBuffer ring;
    reruduz::UsbTransport transport (ring, numChannels);
    HostEmulation host (ring, transport, blockClock, options.rate, options.hostStopped);

    // Streaming starts before the listeners say hello, so the first hellos find the transport
    // listening.
    transport.startStreaming();
    listeners.start (true, latencyCapacity (options));

    // Each listener must get a name reply within 10 s; with zero listeners this passes at once.
    if (! waitFor (10.0, [&] { return listeners.allRegistered(); }))
        fail (json, "the transport did not answer every listener's hello");

    // The host starts only after registration; it writes only while the transport reports being
    // connected.
    host.start();
    sleepSeconds (options.warmup);

    // Must match the name the transport's own thread carries in /proc.
    const pid_t tid = findThread (getpid(), "Reruduz-UDP");
    if (tid < 0)
        fail (json, "no thread named Reruduz-UDP");

    const auto m = measureWindow (getpid(), tid, "Reruduz-UDP", listeners, options.seconds);
    // Read before anything stops, so the figures are the window's own.
    const auto latencies = listeners.latencies();
    const auto overflows = host.overflows();

    // The host stops first, so nothing is written into the ring while the transport is shutting
    // down.
    host.stop();
    transport.stopStreaming();
    listeners.stop();

    json.add ("thread", m.thread);
    json.add ("window_s", m.windowSeconds);
    json.add ("cpu_ms_per_s", m.cpuMsPerSecond);
    json.add ("wakeups_per_s", m.wakeupsPerSecond);
    const bool streaming = options.listeners > 0 && ! options.hostStopped;
    // For example, 3.0 s at 48000 Hz to 8 listeners with 128-frame packets: 3.0 * 48000 / 128 * 8
    // = 9000.
    json.add ("packets_expected", streaming ? (int64_t) std::llround (m.windowSeconds * options.rate / reruduz::framesPerPacket * options.listeners) : (int64_t) 0);
    json.add ("packets_received", m.packetsReceived);
    json.add ("lost", m.lost);
    json.add ("ring_overflows", overflows);
    addLatencies (json, streaming ? latencies : std::vector<int64_t> {}, options.latencySamples);
    return 0;
}

int runFloor (const Options& options, JsonLine& json)
{
    BlockClock blockClock;
    Listeners listeners (options.listeners, Listeners::Wire::reruduz, &blockClock);
    FloorSender sender (listeners, blockClock, options.rate);

    // No hellos: the floor sender sends without any registration.
    listeners.start (false, latencyCapacity (options));
    sender.start();
    sleepSeconds (options.warmup);

    const pid_t tid = findThread (getpid(), "bench-floor");
    if (tid < 0)
        fail (json, "no thread named bench-floor");

    const auto m = measureWindow (getpid(), tid, "bench-floor", listeners, options.seconds);
    const auto latencies = listeners.latencies();

    sender.stop();
    listeners.stop();

    json.add ("thread", m.thread);
    json.add ("window_s", m.windowSeconds);
    json.add ("cpu_ms_per_s", m.cpuMsPerSecond);
    json.add ("wakeups_per_s", m.wakeupsPerSecond);
    json.add ("packets_expected", (int64_t) std::llround (m.windowSeconds * options.rate / reruduz::framesPerPacket * options.listeners));
    json.add ("packets_received", m.packetsReceived);
    json.add ("lost", m.lost);
    json.add ("ring_overflows", (int64_t) 0);
    addLatencies (json, latencies, options.latencySamples);
    return 0;
}

int runGStreamer (const Options& options, JsonLine& json)
{
    // The queue's task runs everything after it: the sink's sends.
    const std::string sinkThread = "queue0:src";

    // RTP wire and no clock, so no latencies are recorded; start(false, 0) sends no hellos.
    Listeners listeners (options.listeners, Listeners::Wire::rtp, nullptr);
    listeners.start (false, 0);
    GStreamerSender gstreamer (options.gstLaunch, listeners, options.rate);

    // Waits until every listener has received something or gst-launch has exited, then checks
    // again, so an exit during the wait counts as a failure.
    if (! waitFor (15.0, [&] { return listeners.allReceiving() || ! gstreamer.isRunning(); }) || ! gstreamer.isRunning())
        fail (json, "gst-launch did not stream to every listener (is " + options.gstLaunch + " installed?)");

    sleepSeconds (options.warmup);

    const pid_t pid = gstreamer.processId();
    std::vector<std::string> threadNames;
    for (const auto& task : listThreads (pid))
        threadNames.push_back (task.name);
    // Lists every thread name in the gst-launch process, so a missing sink thread can be diagnosed
    // from the JSON line alone.
    json.addList ("threads_seen", threadNames);

    const pid_t tid = findThread (pid, sinkThread);
    if (tid < 0)
        fail (json, "no thread named " + sinkThread + " in gst-launch");

    const auto m = measureWindow (pid, tid, sinkThread, listeners, options.seconds);
    // gst-launch itself is terminated later, by GStreamerSender's destructor at the end of this
    // scope.
    listeners.stop();

    json.add ("thread", m.thread);
    json.add ("window_s", m.windowSeconds);
    json.add ("cpu_ms_per_s", m.cpuMsPerSecond);
    json.add ("wakeups_per_s", m.wakeupsPerSecond);
    json.add ("packets_expected", (int64_t) std::llround (m.windowSeconds * options.rate / reruduz::framesPerPacket * options.listeners));
    json.add ("packets_received", m.packetsReceived);
    json.add ("lost", m.lost);
    json.add ("ring_overflows", (int64_t) 0);
    addLatencies (json, {}, false);
    return 0;
}

//==============================================================================
void usage()
{
    std::fprintf (stderr,
                  "usage: reruduz_transport_bench [--system ours|floor|gstreamer|sleep-loop] [--rate 48000|96000]\n"
                  "         [--listeners 0..64] [--seconds S] [--warmup S] [--host-stopped] [--sleep-ms MS]\n"
                  "         [--latency-samples] [--gst-launch PATH]\n"
                  "Run inside a private network namespace with lo up (unshare -n).\n");
    // Status 2 for a usage error, distinct from the 1 that fail() exits with.
    std::exit (2);
}

Options parseOptions (int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Takes the next argument as this flag's value; a flag that ends the command line leads to
        // usage().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };

        if (arg == "--system") options.system = value();
        else if (arg == "--rate") options.rate = std::atoi (value().c_str());
        else if (arg == "--listeners") options.listeners = std::atoi (value().c_str());
        else if (arg == "--seconds") options.seconds = std::atof (value().c_str());
        else if (arg == "--warmup") options.warmup = std::atof (value().c_str());
        else if (arg == "--host-stopped") options.hostStopped = true;
        else if (arg == "--latency-samples") options.latencySamples = true;
        else if (arg == "--gst-launch") options.gstLaunch = value();
        else if (arg == "--sleep-ms") options.sleepMs = std::atoi (value().c_str());
        else usage();
    }

    const bool knownSystem = options.system == "ours" || options.system == "floor" || options.system == "gstreamer"
                          || options.system == "sleep-loop";
    // Zero listeners are allowed only for ours and sleep-loop; the other systems need someone to
    // send to.
    if (! knownSystem || options.rate < 8000 || options.rate > 192000 || options.listeners < 0
        || options.listeners > maxListeners || options.seconds <= 0 || options.warmup < 0
        || (options.hostStopped && options.system != "ours")
        || options.sleepMs < 1 || options.sleepMs > 1000
        || (options.listeners == 0 && options.system != "ours" && options.system != "sleep-loop"))
        usage();

    return options;
}

/** The machine's own network namespace has interfaces besides loopback, and
    there the plug-in's port belongs to whoever else runs; one made for the
    benchmark (unshare -n) has loopback alone. */
bool inPrivateNetworkNamespace()
{
    std::ifstream devices ("/proc/self/net/dev");
    std::string line;
    // Each further line describes one interface, as "    lo: counters...".
    std::getline (devices, line); // two lines of column titles
    std::getline (devices, line);

    while (std::getline (devices, line))
    {
        // Takes the text before the colon and strips the leading padding: "    lo" becomes "lo".
        const auto name = line.substr (0, line.find (':'));
        const auto start = name.find_first_not_of (' ');
        if (start != std::string::npos && name.substr (start) != "lo")
            return false;
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);

    // Nothing to advertise: the transport's DNS-SD registration gives up at
    // once instead of announcing a benchmark on the machine's daemon.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/reruduz-bench-no-bus", 0);

    JsonLine json;
    // Written first, so even a failure line carries the configuration.
    json.add ("system", options.system);
    json.add ("rate", options.rate);
    json.add ("listeners", options.listeners);
    json.add ("host_stopped", options.hostStopped);

    if (! inPrivateNetworkNamespace())
        fail (json, "run in a network namespace of its own: unshare -n bash -c 'ip link set lo up && ...'");

    try
    {
        // parseOptions has already limited system to four values, so anything else here is
        // gstreamer.
        if (options.system == "ours")
            runOurs (options, json);
        else if (options.system == "floor")
            runFloor (options, json);
        else if (options.system == "sleep-loop")
            runSleepLoop (options, json);
        else
            runGStreamer (options, json);
    }
    catch (const std::exception& e)
    {
        // Exceptions such as a listener's failed bind end in fail(), with the threads still
        // running.
        fail (json, e.what());
    }

    // Reached only after the run function has returned and stopped every thread it started.
    std::printf ("%s\n", json.text().c_str());
    return 0;
}
