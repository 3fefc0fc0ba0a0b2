#pragma once

// Watches one thread for what a real-time audio thread must never do:
// heap allocation (malloc family, so operator new too), lock calls, and any
// system call at all. Allocation and lock calls are counted by interposing
// the C library's functions in the test binary; system calls by a seccomp
// filter on the watched thread that traps every call into a signal handler.

#include <functional>

namespace testing_support
{

struct RealtimeReport
{
    bool syscallFilterActive = false; // false where seccomp is unavailable
    int allocations = 0;              // malloc, calloc, realloc, free, aligned allocations
    int lockCalls = 0;                // mutex, rwlock, spin lock, semaphore and condition waits
    int syscalls = 0;
    long firstSyscall = -1;
};

/** Runs prepare() unwatched and then work() watched, on a fresh thread. */
RealtimeReport watchRealtimeThread (const std::function<void()>& prepare, const std::function<void()>& work);

} // namespace testing_support
