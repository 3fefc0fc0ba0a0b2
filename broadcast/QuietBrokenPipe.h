#pragma once

#if ! defined(_WIN32)
 #include <signal.h>
#endif

namespace reruduz::broadcast
{

/** Keeps SIGPIPE to the thread that holds it. A write on a connection whose
    other end has gone raises SIGPIPE, and libshout (and OpenSSL under it)
    writes with plain send(): without this, an Icecast server that dies
    mid-stream would end any process that does not ignore the signal, such as
    a host or a test program. The write still fails with EPIPE, which is how
    the caller learns of it.

    While held, SIGPIPE is blocked on this thread; discardPending() drops one
    that a write raised, and the destructor does too before the thread's own
    mask comes back. */
class QuietBrokenPipe
{
public:
    QuietBrokenPipe();
    ~QuietBrokenPipe();

    QuietBrokenPipe (const QuietBrokenPipe&) = delete;
    QuietBrokenPipe& operator= (const QuietBrokenPipe&) = delete;

    void discardPending();

private:
#if ! defined(_WIN32)
    sigset_t previousMask {};
#endif
};

} // namespace reruduz::broadcast
