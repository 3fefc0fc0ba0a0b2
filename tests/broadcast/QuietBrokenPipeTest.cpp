// A write on a connection whose other end has gone: SIGPIPE ends the process
// unless the writing thread holds a QuietBrokenPipe, and the thread's own
// signal mask comes back afterwards.

#include "QuietBrokenPipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using reruduz::broadcast::QuietBrokenPipe;

namespace
{
/** Writes to a socket whose peer is closed; the errno of the write. */
int writeToAClosedPeer()
{
    int ends[2];
    if (socketpair (AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return -1;
    close (ends[1]);
    const char byte = 0;
    const auto written = write (ends[0], &byte, 1);
    const int error = written < 0 ? errno : 0;
    close (ends[0]);
    return error;
}

bool isBlockedOnThisThread (int signal)
{
    sigset_t mask;
    pthread_sigmask (SIG_BLOCK, nullptr, &mask);
    return sigismember (&mask, signal) == 1;
}
} // namespace

TEST (QuietBrokenPipe, WithoutItSuchAWriteEndsTheProcess)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT ((writeToAClosedPeer(), std::exit (0)), testing::KilledBySignal (SIGPIPE), "");
}

TEST (QuietBrokenPipe, WithItTheWriteFailsWithEpipeAndTheProcessGoesOn)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto writeQuietlyTwiceThenLetGo = [] {
        int first = 0, second = 0;
        bool blockedInside = false, blockedAfter = true;
        std::thread writer ([&] {
            {
                QuietBrokenPipe quiet;
                first = writeToAClosedPeer();
                quiet.discardPending();
                second = writeToAClosedPeer(); // still pending when the guard ends
                blockedInside = isBlockedOnThisThread (SIGPIPE);
            }
            blockedAfter = isBlockedOnThisThread (SIGPIPE);
        });
        writer.join();
        std::exit (first == EPIPE && second == EPIPE && blockedInside && ! blockedAfter ? 0 : 1);
    };
    EXPECT_EXIT (writeQuietlyTwiceThenLetGo(), testing::ExitedWithCode (0), "");
}

TEST (QuietBrokenPipe, LeavesAThreadThatAlreadyBlockedItBlocked)
{
    std::thread writer ([] {
        sigset_t set;
        sigemptyset (&set);
        sigaddset (&set, SIGPIPE);
        pthread_sigmask (SIG_BLOCK, &set, nullptr);
        {
            QuietBrokenPipe quiet;
            EXPECT_EQ (writeToAClosedPeer(), EPIPE);
        }
        EXPECT_TRUE (isBlockedOnThisThread (SIGPIPE));
        sigset_t pending;
        sigpending (&pending);
        EXPECT_NE (sigismember (&pending, SIGPIPE), 1) << "the guard takes the signal the write raised";
    });
    writer.join();
}
