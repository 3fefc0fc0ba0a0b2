#include "BonjourAdvertisement.h"

#include "KeepModuleLoaded.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace reruduz
{

namespace
{
std::atomic<int> liveRegistrations { 0 };
std::atomic<int> runningWorkers { 0 };
} // namespace

/** What the caller and the worker share. Held by both, so it outlives
    whichever of them ends first. */
struct BonjourAdvertisement::State
{
    State()
    {
        int fds[2] { -1, -1 };
        if (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK) == 0)
        {
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
    }

    ~State()
    {
        if (wakeRead >= 0) ::close (wakeRead);
        if (wakeWrite >= 0) ::close (wakeWrite);
    }

    std::mutex lock;
    std::condition_variable changed;
    bool withdrawRequested = false;
    bool firstAttemptDone = false;
    bool registered = false;
    bool finished = false;

    // Wakes the worker from its wait on the DNS-SD socket.
    int wakeRead = -1, wakeWrite = -1;

    std::thread worker;

    bool shouldWithdraw()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return withdrawRequested;
    }

    void noteAttempt (bool accepted)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            firstAttemptDone = true;
            registered = accepted;
        }
        changed.notify_all();
    }

    /** Sleeps up to ms, or less if a withdrawal is asked for. */
    void pause (int ms)
    {
        std::unique_lock<std::mutex> guard (lock);
        changed.wait_for (guard, std::chrono::milliseconds (ms), [this] { return withdrawRequested; });
    }
};

namespace
{
/** The daemon's reply to a registration, filled in by registerCallback. */
struct Reply
{
    bool arrived = false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
};

void DNSSD_API registerCallback (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                 const char*, const char*, const char*, void* context)
{
    auto& reply = *static_cast<Reply*> (context);
    reply.arrived = true;
    reply.error = error;
}

/** Reads the daemon's replies until a withdrawal is asked for (true) or the
    registration fails, for instance because the daemon went away (false). */
bool holdOpen (BonjourAdvertisement::State& state, DNSServiceRef serviceRef, Reply& reply)
{
    const int serviceSocket = DNSServiceRefSockFD (serviceRef);

    if (serviceSocket < 0)
        return false;

    for (;;)
    {
        pollfd waitFor[] { { serviceSocket, POLLIN, 0 }, { state.wakeRead, POLLIN, 0 } };

        if (::poll (waitFor, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }

        if (waitFor[1].revents != 0 || state.shouldWithdraw())
            return true;

        if (waitFor[0].revents == 0)
            continue;

        if (DNSServiceProcessResult (serviceRef) != kDNSServiceErr_NoError)
            return false;

        if (reply.arrived)
        {
            reply.arrived = false;
            state.noteAttempt (reply.error == kDNSServiceErr_NoError);

            if (reply.error != kDNSServiceErr_NoError)
                return false;
        }
    }
}

void runWorker (std::shared_ptr<BonjourAdvertisement::State> state, std::string name, std::string type, uint16_t port)
{
    while (! state->shouldWithdraw())
    {
        // May block for a long time when the daemon hangs: this is why it
        // runs here and not on the host's thread.
        DNSServiceRef serviceRef = nullptr;
        Reply reply;
        const auto error = DNSServiceRegister (&serviceRef, 0, 0, name.c_str(), type.c_str(), nullptr, nullptr,
                                               htons (port), 0, nullptr, registerCallback, &reply);

        if (error == kDNSServiceErr_NoError && serviceRef != nullptr)
        {
            ++liveRegistrations;
            const bool withdrawn = holdOpen (*state, serviceRef, reply);
            DNSServiceRefDeallocate (serviceRef); // may block too
            --liveRegistrations;

            if (withdrawn)
                break;
        }

        state->noteAttempt (false);
        state->pause (BonjourAdvertisement::retryDelayMs);
    }

    {
        const std::lock_guard<std::mutex> guard (state->lock);
        state->registered = false;
        state->finished = true;
    }
    state->changed.notify_all();
    --runningWorkers;
}
} // namespace

//==============================================================================
BonjourAdvertisement::~BonjourAdvertisement()
{
    withdraw (0);
}

void BonjourAdvertisement::start (const std::string& serviceName, const char* serviceType, uint16_t port, int replyTimeoutMs)
{
    if (state != nullptr)
        return;

    state = std::make_shared<State>();

    if (state->wakeRead < 0)
        return; // no pipe, no worker: no advertisement, streaming goes on

    ++runningWorkers;

    try
    {
        state->worker = std::thread (runWorker, state, serviceName, std::string (serviceType), port);
    }
    catch (...)
    {
        --runningWorkers;
        return; // no thread, no advertisement
    }

    std::unique_lock<std::mutex> guard (state->lock);
    state->changed.wait_for (guard, std::chrono::milliseconds (replyTimeoutMs),
                             [this] { return state->firstAttemptDone || state->finished; });
}

void BonjourAdvertisement::requestWithdrawal()
{
    if (state == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> guard (state->lock);

        if (state->withdrawRequested)
            return;

        state->withdrawRequested = true;
    }

    state->changed.notify_all();
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write (state->wakeWrite, &wake, 1);
}

bool BonjourAdvertisement::withdraw (int timeoutMs)
{
    if (state == nullptr || ! state->worker.joinable())
        return true;

    requestWithdrawal();

    bool finished = false;
    {
        std::unique_lock<std::mutex> guard (state->lock);
        finished = state->changed.wait_for (guard, std::chrono::milliseconds (std::max (0, timeoutMs)),
                                            [this] { return state->finished; });
    }

    if (finished)
    {
        state->worker.join(); // it has only its return left to do
        return true;
    }

    // Given up on: the worker ends by itself whenever the daemon answers,
    // running code of this module, which must stay loaded until then.
    keepThisModuleLoaded();
    state->worker.detach();
    return false;
}

bool BonjourAdvertisement::isRegistered() const
{
    if (state == nullptr)
        return false;

    const std::lock_guard<std::mutex> guard (state->lock);
    return state->registered;
}

int BonjourAdvertisement::getNumLiveRegistrations() { return liveRegistrations.load(); }
int BonjourAdvertisement::getNumRunningWorkers() { return runningWorkers.load(); }

} // namespace reruduz
