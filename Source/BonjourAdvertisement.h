#pragma once

#include <dns_sd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace reruduz
{

/** Holds one DNS-SD service registration open, on a thread of its own.

    The DNS-SD calls may block for a long time: with Avahi, registering and
    withdrawing make D-Bus calls that wait up to 25 s for a hung daemon. Hosts
    prepare and release plug-ins on their UI thread, so start() and withdraw()
    never make those calls themselves; they return within their time bound
    whatever the daemon does, and the worker registers whenever the daemon
    answers. If the daemon goes away (restarted, killed), the worker registers
    again once it is back.

    A worker still busy when its owner is gone finishes on its own: it shares
    nothing with the owner but a small state block, and keeps the module that
    holds its code loaded.
*/
class BonjourAdvertisement
{
public:
    BonjourAdvertisement() = default;
    ~BonjourAdvertisement();

    /** Starts registering the service and waits at most replyTimeoutMs for
        the daemon to accept it. Once per object. */
    void start (const std::string& serviceName, const char* serviceType, uint16_t port, int replyTimeoutMs);

    /** Asks the worker to withdraw the service and waits at most timeoutMs
        for it to finish. Returns false if it is still busy: it then finishes
        later by itself, and frees the handle when the daemon answers.
        Harmless to call more than once. */
    bool withdraw (int timeoutMs);

    /** Begins the withdrawal without waiting (see withdraw). */
    void requestWithdrawal();

    /** True once the daemon has accepted the registration (for tests). */
    bool isRegistered() const;

    /** Registrations whose handle is not yet deallocated, and workers that
        have not ended, in this process (for tests: both return to 0 once
        every advertisement is withdrawn and the daemon has answered). */
    static int getNumLiveRegistrations();
    static int getNumRunningWorkers();

    /** The delay between two attempts while the daemon is unreachable. */
    static constexpr int retryDelayMs = 5000;

    /** Shared by the caller and the worker thread. */
    struct State;

private:
    std::shared_ptr<State> state;

    BonjourAdvertisement (const BonjourAdvertisement&) = delete;
    BonjourAdvertisement& operator= (const BonjourAdvertisement&) = delete;
};

} // namespace reruduz
