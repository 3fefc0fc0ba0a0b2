// The soak: the real processor plays in real time, 8 UDP listeners and 4
// browsers behind the web relay check every packet, while a hostile neighbour
// floods the plug-in's port and the relay. Shows, with figures, that the host's
// audio stays untouched, legitimate listeners stay bit-exact, and nothing grows
// without bound. Returns non-zero on any failure.
//
//   reruduz_soak --relay path/to/reruduz-web [--seconds 30]

#include "ChildProcess.h"
#include "Eventually.h"
#include "HostileSender.h"
#include "HostileWebClient.h"
#include "SignalHost.h"
#include "SoakBrowser.h"
#include "SoakListener.h"
#include "WebClient.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace soak;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr int numListeners = 8;
constexpr int numBrowsers = 4;
// Twice the legitimate browsers: it is also passed to HostileWebClient along with numBrowsers.
constexpr int relayMaxBrowsers = 8;
constexpr double warmUpSeconds = 5.0;
// In kB: 50 × 1024 = 51200 kB, so growth above 50 MB fails the run.
constexpr double grossGrowthKb = 50 * 1024;
constexpr double stoppedReceivingSeconds = 2.0;

/** VmRSS in kB of a process ("self" or a pid), or -1. */
long residentKb (const std::string& process)
{
    // The line reads like "VmRSS:   12345 kB"; stol skips the spaces after the six-character label
    // and stops at the space before "kB", giving 12345. A missing file or line gives -1.
    std::ifstream status ("/proc/" + process + "/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stol (line.substr (6));
    return -1;
}

/** The pid of our child process running this program, or "". */
std::string childPid (const std::string& programName)
{
    // Directories that are not processes have no stat file, so the empty text yields ppid 0 and
    // never matches.
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        // pid (comm) state ppid ...
        const auto afterComm = stat.fromLastOccurrenceOf (")", false, false).trim();
        const auto ppid = juce::StringArray::fromTokens (afterComm, " ", "")[1].getIntValue();
        // The kernel keeps at most 15 characters of the command name, so the wanted name is cut to
        // match.
        if (ppid == (int) ::getpid() && stat.contains ("(" + juce::String (programName.substr (0, 15)) + ")"))
            return entry.getFileName().toStdString();
    }
    return {};
}

// Binds port 0 and reads the port the system picked; the acceptor closes on return, and the relay
// then binds that port.
uint16_t freeTcpPort()
{
    testing_support::net::io_context context;
    testing_support::tcp::acceptor probe (context, { testing_support::net::ip::make_address ("127.0.0.1"), 0 });
    return probe.local_endpoint().port();
}

/** The relay's /status.json, or a void var when it does not answer. */
juce::var relayStatus (uint16_t port)
{
    try
    {
        const auto [code, body] = testing_support::fetch (port, testing_support::http::verb::get, "/status.json");
        // A non-200 answer, like a throw from fetch, gives a void var, which callers treat as the
        // relay not answering.
        return code == 200 ? juce::JSON::parse (juce::String (body)) : juce::var();
    }
    catch (const std::exception&)
    {
        return {};
    }
}

/** Median and 99th percentile, in microseconds. */
std::pair<double, double> medianAnd99th (std::vector<double> costs)
{
    if (costs.empty())
        return { 0, 0 };
    std::sort (costs.begin(), costs.end());
    // Upper median and a clamped 99th index: with 200 costs, indices 100 and 198; with one cost,
    // both are index 0.
    return { costs[costs.size() / 2], costs[std::min (costs.size() - 1, costs.size() * 99 / 100)] };
}

/** Everything that went wrong, each kind once, in order. */
struct Failures
{
    // The loop re-adds the same message every 100 ms, so only its first occurrence is kept.
    void add (const std::string& what)
    {
        if (seen.insert (what).second)
            list.push_back (what);
    }
    bool any() const { return ! list.empty(); }
    std::vector<std::string> list;
    std::set<std::string> seen;
};

/** A receiver stops receiving when its count does not move for a while. */
struct Progress
{
    uint64_t count = 0;
    Clock::time_point since = Clock::now();

    // The clock restarts whenever the count moves, so this is true only after more than seconds
    // without a new packet.
    bool stalledLongerThan (uint64_t now, double seconds)
    {
        if (now != count)
        {
            count = now;
            since = Clock::now();
        }
        return std::chrono::duration<double> (Clock::now() - since).count() > seconds;
    }
};

std::string fixed (double value, int decimals = 1)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

void printStream (const std::string& who, const StreamFigures& f, uint64_t lossesExplained)
{
    std::printf ("  %-16s packets %8llu  samples %10llu  sequence-gap packets %4llu (kernel/relay dropped %llu)  ring-dropped frames %5llu in %llu drops  longest pause %s ms\n",
                 who.c_str(), (unsigned long long) f.packets, (unsigned long long) f.samples,
                 (unsigned long long) f.sequenceGapPackets, (unsigned long long) lossesExplained,
                 (unsigned long long) f.ringDroppedFrames, (unsigned long long) f.ringDrops, fixed (f.longestPauseMs).c_str());
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 30;
    std::string relayPath;
    // Options are read as pairs, and a trailing lone argument is ignored; --seconds is raised to
    // at least 10, twice the warm-up.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--seconds")
            seconds = std::max (10.0, std::atof (argv[i + 1]));
        else if (option == "--relay")
            relayPath = argv[i + 1];
    }
    if (relayPath.empty())
    {
        std::fprintf (stderr, "usage: %s --relay path/to/reruduz-web [--seconds N]\n", argv[0]);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce; // the processor's message manager
    Failures failures;

    // The host, the relay, and the legitimate receivers, before any hostility.
    SignalHost host (seconds);
    const auto relayPort = freeTcpPort();
    testing_support::ChildProcess relay (relayPath.c_str(),
                                         { "--host", "127.0.0.1", "--from", "127.0.0.2", "--port", juce::String (relayPort),
                                           "--max-browsers", juce::String (relayMaxBrowsers), "--no-advertise", "--no-qr", "--quiet" });
    if (! testing_support::eventually ([&] { return relayStatus (relayPort).isObject(); }, 5000, 50))
    {
        std::fprintf (stderr, "FAIL: the relay does not serve: %s\n", relay.standardError().toRawUTF8());
        return 1;
    }
    // Empty when not found; the relay's RSS is then -1 and its growth check is skipped.
    const auto relayPid = childPid ("reruduz-web");

    std::vector<std::unique_ptr<SoakListener>> listeners;
    for (int i = 0; i < numListeners; ++i)
    {
        listeners.push_back (std::make_unique<SoakListener> ("127.0.0." + std::to_string (10 + i), "soak listener " + std::to_string (i)));
        if (! listeners.back()->registerWithPlugin())
        {
            std::fprintf (stderr, "FAIL: %s could not register from %s\n", listeners.back()->name.c_str(), listeners.back()->address.c_str());
            return 1;
        }
        listeners.back()->start();
    }

    std::vector<std::unique_ptr<SoakBrowser>> browsers;
    try
    {
        for (int i = 0; i < numBrowsers; ++i)
            browsers.push_back (std::make_unique<SoakBrowser> (relayPort, "soak-browser-" + std::to_string (i)));
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "FAIL: a browser could not connect to the relay: %s\n", e.what());
        return 1;
    }

    // Every receiver must have at least one packet before any hostility starts, so a later stall
    // comes from the run itself.
    const auto everyoneReceives = [&] {
        for (auto& l : listeners)
            if (l->packetsReceived() == 0)
                return false;
        for (auto& b : browsers)
            if (b->packetsReceived() == 0)
                return false;
        return true;
    };
    if (! testing_support::eventually (everyoneReceives, 10000, 50))
    {
        std::fprintf (stderr, "FAIL: not every listener and browser receives audio before the run\n");
        return 1;
    }

    // The hostile neighbour, and the run.
    auto hostileSender = std::make_unique<HostileSender>();
    auto hostileWeb = std::make_unique<HostileWebClient> (relayPort, relayMaxBrowsers, numBrowsers);
    // Timing starts as the hostile side starts, so both the first and the last tenth are measured
    // under flood.
    host.startTiming();
    const auto start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double> (Clock::now() - start).count(); };

    long hostRssStart = -1, relayRssStart = -1;
    int maxTableSize = 0, maxBrowsersSeen = 0;
    auto lastStatus = Clock::now();
    // Each Progress takes its start time here, so a stall is counted from the start of the run.
    std::vector<Progress> listenerProgress (listeners.size()), browserProgress (browsers.size());

    // The loop ends at the asked time or at the first failure, whichever comes first.
    while (elapsed() < seconds && ! failures.any())
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

        // The baseline is taken once, after warm-up, so growth during start-up does not count.
        if (hostRssStart < 0 && elapsed() >= warmUpSeconds)
        {
            hostRssStart = residentKb ("self");
            relayRssStart = relayPid.empty() ? -1 : residentKb (relayPid);
        }

        // The plug-in's table: capped, and every legitimate listener in it.
        const auto table = juce::StringArray::fromLines (host.processor.getClientInfo());
        // The table is one line per entry, including the relay's "Web: " line, or the single line
        // "No clients connected" when empty.
        const int tableSize = table[0] == "No clients connected" ? 0 : table.size();
        maxTableSize = std::max (maxTableSize, tableSize);
        if (tableSize > reruduz::maxClients)
            failures.add ("the plug-in's table holds " + std::to_string (tableSize) + " listeners, over its cap of 64");
        for (auto& l : listeners)
            if (! table.contains (l->name))
                failures.add (l->name + " is no longer in the plug-in's table");
        if (! std::any_of (table.begin(), table.end(), [] (const juce::String& line) { return line.startsWith ("Web: "); }))
            failures.add ("the relay is no longer in the plug-in's table");

        // The relay: its browsers capped, and every legitimate one served.
        const auto status = relayStatus (relayPort);
        // A relay that does not answer gives no array; lastStatus is refreshed only on success, so
        // five seconds of silence fail the run.
        if (const auto* list = status["browsers"].getArray())
        {
            lastStatus = Clock::now();
            maxBrowsersSeen = std::max (maxBrowsersSeen, list->size());
            if (list->size() > relayMaxBrowsers)
                failures.add ("the relay serves " + std::to_string (list->size()) + " browsers, over its limit");
            for (auto& b : browsers)
                if (! std::any_of (list->begin(), list->end(), [&] (const juce::var& v) { return v["name"].toString() == juce::String (b->name); }))
                    failures.add (b->name + " is no longer among the relay's browsers");
        }
        else if (Clock::now() - lastStatus > std::chrono::seconds (5))
            failures.add ("the relay's /status.json has not answered for 5 s");
        if (! relay.isRunning())
            failures.add ("the relay exited: " + relay.standardError().toStdString());

        // Everyone keeps receiving, and nobody found a fault.
        for (size_t i = 0; i < listeners.size(); ++i)
        {
            if (listenerProgress[i].stalledLongerThan (listeners[i]->packetsReceived(), stoppedReceivingSeconds))
                failures.add (listeners[i]->name + " stopped receiving");
            if (listeners[i]->hasFailed())
                failures.add (listeners[i]->name + " found a fault");
        }
        for (size_t i = 0; i < browsers.size(); ++i)
        {
            if (browserProgress[i].stalledLongerThan (browsers[i]->packetsReceived(), stoppedReceivingSeconds))
                failures.add (browsers[i]->name + " stopped receiving");
            if (browsers[i]->hasFailed())
                failures.add (browsers[i]->name + " found a fault");
        }
        if (host.blocksAltered() > 0)
            failures.add ("processBlock altered the host's audio");
    }
    const double ranSeconds = elapsed();

    const long hostRssEnd = residentKb ("self");
    const long relayRssEnd = relayPid.empty() ? -1 : residentKb (relayPid);
    // When the run ended before warm-up, the end values serve as the baseline and growth reads
    // zero.
    if (hostRssStart < 0)
        hostRssStart = hostRssEnd, relayRssStart = relayRssEnd;

    // The hostile side stops first; then the relay's counts of what it
    // dropped, which explain the browsers' sequence gaps.
    const uint64_t hostileConnections = hostileWeb->connections, hostileMessages = hostileWeb->messages,
                   hostileRefusedFull = hostileWeb->refusedFull, hostileClosed = hostileWeb->failedConnections;
    hostileWeb.reset();
    std::array<uint64_t, HostileSender::numKinds> sentByKind {};
    for (int k = 0; k < HostileSender::numKinds; ++k)
        sentByKind[(size_t) k] = hostileSender->sent (k);
    const int hostileAddresses = hostileSender->addressesBound();
    hostileSender.reset();

    // Browsers first: the relay's counts then cover everything they received.
    for (auto& b : browsers)
        b->stop();
    // Taken after the browsers stop and before the relay is interrupted, so the relay's drop
    // counts cover all they received.
    const auto finalStatus = relayStatus (relayPort);
    for (auto& l : listeners)
        l->stop();
    host.stop();
    relay.interrupt();
    relay.wait (5000);

    // Sequence gaps only where the kernel or the relay says it dropped.
    for (auto& l : listeners)
    {
        if (! l->check.failure.empty())
            failures.add (l->name + ": " + l->check.failure);
        // Every packet missing from the sequence must be matched by a datagram the kernel reports
        // dropping for this socket.
        if (l->check.figures.sequenceGapPackets > l->kernelDrops)
            failures.add (l->name + ": " + std::to_string (l->check.figures.sequenceGapPackets) + " packets missing, the kernel dropped only "
                          + std::to_string (l->kernelDrops));
    }
    // Lost packets from the plug-in count against every browser; each browser's own droppedPackets
    // is added per name, and a name the relay does not list maps to 0.
    const auto relayLost = (uint64_t) (juce::int64) finalStatus["packetsLost"];
    std::map<std::string, uint64_t> relayDropped;
    if (const auto* list = finalStatus["browsers"].getArray())
        for (const auto& b : *list)
            relayDropped[b["name"].toString().toStdString()] = (uint64_t) (juce::int64) b["droppedPackets"];
    for (auto& b : browsers)
    {
        // A close during the run was already reported through hasFailed in the loop, so that
        // message is not added again.
        if (! b->check.failure.empty() && b->check.failure != "the relay closed the connection")
            failures.add (b->name + ": " + b->check.failure);
        const auto explained = relayLost + relayDropped[b->name];
        if (b->check.figures.sequenceGapPackets > explained)
            failures.add (b->name + ": " + std::to_string (b->check.figures.sequenceGapPackets) + " packets missing, the relay lost or dropped only "
                          + std::to_string (explained));
    }
    // Sizes are in kB; dividing by 1024 reports whole MB.
    if (hostRssEnd - hostRssStart > grossGrowthKb)
        failures.add ("the host process grew by " + std::to_string ((hostRssEnd - hostRssStart) / 1024) + " MB");
    if (relayRssStart >= 0 && relayRssEnd - relayRssStart > grossGrowthKb)
        failures.add ("the relay grew by " + std::to_string ((relayRssEnd - relayRssStart) / 1024) + " MB");

    // The figures.
    const auto [firstMedian, first99] = medianAnd99th (host.firstCosts);
    const auto [lastMedian, last99] = medianAnd99th (host.lastCosts);
    std::printf ("== soak: %s s (asked %s s)\n", fixed (ranSeconds).c_str(), fixed (seconds, 0).c_str());
    std::printf ("host: %llu blocks of %d frames at 48 kHz, %llu altered by processBlock\n",
                 (unsigned long long) host.blocksRendered(), SignalHost::blockSize, (unsigned long long) host.blocksAltered());
    std::printf ("processBlock cost (us): first 10 %% median %s, 99th %s (%zu blocks); last 10 %% median %s, 99th %s (%zu blocks)\n",
                 fixed (firstMedian, 2).c_str(), fixed (first99, 2).c_str(), host.firstCosts.size(),
                 fixed (lastMedian, 2).c_str(), fixed (last99, 2).c_str(), host.lastCosts.size());
    std::printf ("hostile UDP sender (%d addresses):", hostileAddresses);
    uint64_t hostileTotal = 0;
    for (int k = 0; k < HostileSender::numKinds; ++k)
    {
        std::printf (" %s %llu,", HostileSender::kindNames[k], (unsigned long long) sentByKind[(size_t) k]);
        hostileTotal += sentByKind[(size_t) k];
    }
    std::printf (" total %llu datagrams\n", (unsigned long long) hostileTotal);
    std::printf ("hostile WebSocket/TCP clients: %llu connections, %llu messages, %llu told \"full\", %llu closed or refused by the relay\n",
                 (unsigned long long) hostileConnections, (unsigned long long) hostileMessages,
                 (unsigned long long) hostileRefusedFull, (unsigned long long) hostileClosed);
    std::printf ("plug-in table: at most %d listeners (cap %d); relay: at most %d browsers (limit %d), %lld connections refused, packets lost from the plug-in %llu\n",
                 maxTableSize, reruduz::maxClients, maxBrowsersSeen, relayMaxBrowsers,
                 (long long) (juce::int64) finalStatus["refusedConnections"], (unsigned long long) relayLost);
    std::printf ("UDP listeners:\n");
    // substr (5) removes the first five characters, so "soak listener 3" prints as "listener 3"
    // and "soak-browser-1" as "browser-1".
    for (auto& l : listeners)
        printStream (l->name.substr (5), l->check.figures, l->kernelDrops);
    std::printf ("browsers (via the relay):\n");
    for (auto& b : browsers)
        printStream (b->name.substr (5), b->check.figures, relayLost + relayDropped[b->name]);
    std::printf ("RSS host process: %ld kB after %s s warm-up, %ld kB at the end (%+ld kB)\n", hostRssStart, fixed (warmUpSeconds, 0).c_str(),
                 hostRssEnd, hostRssEnd - hostRssStart);
    std::printf ("RSS relay:        %ld kB after %s s warm-up, %ld kB at the end (%+ld kB)\n", relayRssStart, fixed (warmUpSeconds, 0).c_str(),
                 relayRssEnd, relayRssEnd - relayRssStart);

    for (const auto& failure : failures.list)
        std::printf ("FAIL: %s\n", failure.c_str());
    std::printf (failures.any() ? "soak: FAILED\n" : "soak: passed\n");
    // Exit status 1 on any failure, 0 on a pass; usage errors return 2 earlier.
    return failures.any() ? 1 : 0;
}
