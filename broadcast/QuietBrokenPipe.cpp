#include "QuietBrokenPipe.h"

#if ! defined(_WIN32)
 #include <pthread.h>
#endif

namespace reruduz::broadcast
{

#if defined(_WIN32)

// No SIGPIPE there: a broken connection is only an error code.
QuietBrokenPipe::QuietBrokenPipe() = default;
QuietBrokenPipe::~QuietBrokenPipe() = default;
void QuietBrokenPipe::discardPending() {}

#else

namespace
{
sigset_t onlyBrokenPipe()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGPIPE);
    return set;
}
} // namespace

QuietBrokenPipe::QuietBrokenPipe()
{
    const auto set = onlyBrokenPipe();
    pthread_sigmask (SIG_BLOCK, &set, &previousMask);
}

QuietBrokenPipe::~QuietBrokenPipe()
{
    discardPending();
    pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
}

void QuietBrokenPipe::discardPending()
{
    // Signals of one kind do not queue: at most one is pending, and sigwait
    // returns at once when it is.
    sigset_t pending;
    sigemptyset (&pending);
    if (sigpending (&pending) != 0 || sigismember (&pending, SIGPIPE) != 1)
        return;
    const auto set = onlyBrokenPipe();
    int taken = 0;
    sigwait (&set, &taken);
}

#endif

} // namespace reruduz::broadcast
