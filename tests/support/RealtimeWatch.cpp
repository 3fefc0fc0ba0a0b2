#include "RealtimeWatch.h"

#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <thread>

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void __libc_free (void*);
void* __libc_memalign (size_t, size_t);
}

namespace
{
thread_local bool watched = false;
std::atomic<int> allocations { 0 }, lockCalls { 0 }, syscalls { 0 };
std::atomic<long> firstSyscall { -1 };
std::atomic<bool> countingSyscalls { false };

void noteAllocation()
{
    if (watched) allocations.fetch_add (1, std::memory_order_relaxed);
}
void noteLock()
{
    if (watched) lockCalls.fetch_add (1, std::memory_order_relaxed);
}

/** The C library's own function behind an interposed one, looked up on first
    use. The interposers can run before any static initializer of this file
    (another file's initializer may take a lock first), so nothing here may
    depend on initialization order. dlsym allocates, which is safe: the
    allocation interposers call the C library directly and never come here. */
template <typename Fn>
Fn real (std::atomic<Fn>& cache, const char* name)
{
    auto fn = cache.load (std::memory_order_acquire);
    if (fn == nullptr)
    {
        fn = reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
        cache.store (fn, std::memory_order_release);
    }
    return fn;
}

// Zero-initialized before any code runs, unlike a pointer set by an initializer.
std::atomic<int (*) (pthread_mutex_t*)> realMutexLock, realMutexTrylock;
std::atomic<int (*) (pthread_rwlock_t*)> realRdlock, realWrlock;
std::atomic<int (*) (pthread_spinlock_t*)> realSpinLock;
std::atomic<int (*) (sem_t*)> realSemWait;
std::atomic<int (*) (pthread_cond_t*, pthread_mutex_t*)> realCondWait;

void onSigsys (int, siginfo_t* info, void* context)
{
    if (countingSyscalls.load())
    {
        long expected = -1;
        firstSyscall.compare_exchange_strong (expected, (long) info->si_syscall);
        syscalls.fetch_add (1);
    }
#if defined(__x86_64__)
    static_cast<ucontext_t*> (context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#else
    (void) context;
#endif
}

/** Traps every system call of the calling thread but those it needs to return
    from the signal handler and to exit. */
bool installSyscallTrap()
{
#if defined(__x86_64__)
    struct sigaction action
    {};
    action.sa_sigaction = onSigsys;
    action.sa_flags = SA_SIGINFO;
    sigaction (SIGSYS, &action, nullptr);

    sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 3, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 2, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };

    return prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    return false;
#endif
}
} // namespace

extern "C"
{
void* malloc (size_t n)
{
    noteAllocation();
    return __libc_malloc (n);
}
void* calloc (size_t n, size_t size)
{
    noteAllocation();
    return __libc_calloc (n, size);
}
void* realloc (void* p, size_t n)
{
    noteAllocation();
    return __libc_realloc (p, n);
}
void free (void* p)
{
    if (p != nullptr) noteAllocation();
    __libc_free (p);
}
void* memalign (size_t a, size_t n)
{
    noteAllocation();
    return __libc_memalign (a, n);
}
void* aligned_alloc (size_t a, size_t n)
{
    noteAllocation();
    return __libc_memalign (a, n);
}
int posix_memalign (void** out, size_t a, size_t n)
{
    noteAllocation();
    *out = __libc_memalign (a, n);
    return *out != nullptr ? 0 : ENOMEM;
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    noteLock();
    return real (realMutexLock, "pthread_mutex_lock") (m);
}
int pthread_mutex_trylock (pthread_mutex_t* m)
{
    noteLock();
    return real (realMutexTrylock, "pthread_mutex_trylock") (m);
}
int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    noteLock();
    return real (realRdlock, "pthread_rwlock_rdlock") (l);
}
int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    noteLock();
    return real (realWrlock, "pthread_rwlock_wrlock") (l);
}
int pthread_spin_lock (pthread_spinlock_t* l)
{
    noteLock();
    return real (realSpinLock, "pthread_spin_lock") (l);
}
int sem_wait (sem_t* s)
{
    noteLock();
    return real (realSemWait, "sem_wait") (s);
}
int pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
{
    noteLock();
    // An unversioned lookup may find the old condition variable ABI.
    auto fn = realCondWait.load (std::memory_order_acquire);
    if (fn == nullptr)
    {
#if defined(__GLIBC__) && defined(__x86_64__)
        fn = reinterpret_cast<int (*) (pthread_cond_t*, pthread_mutex_t*)> (dlvsym (RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
#endif
        if (fn == nullptr)
            fn = real (realCondWait, "pthread_cond_wait");
        realCondWait.store (fn, std::memory_order_release);
    }
    return fn (c, m);
}
}

namespace testing_support
{

RealtimeReport watchRealtimeThread (const std::function<void()>& prepare, const std::function<void()>& work)
{
    allocations = 0;
    lockCalls = 0;
    syscalls = 0;
    firstSyscall = -1;

    RealtimeReport report;

    std::thread thread ([&] {
        // Attach this thread to a malloc arena while system calls still work,
        // so that an allocation under the filter fails only in the count.
        free (malloc (64));
        prepare();
        report.syscallFilterActive = installSyscallTrap();

        countingSyscalls = true;
        watched = true;
        work();
        watched = false;
        countingSyscalls = false;
    });
    thread.join();

    report.allocations = allocations.load();
    report.lockCalls = lockCalls.load();
    report.syscalls = syscalls.load();
    report.firstSyscall = firstSyscall.load();
    return report;
}

} // namespace testing_support
