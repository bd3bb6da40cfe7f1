// Win32 threads on pthreads.
//
// A HANDLE names a refcounted thread object in a process-wide table. The
// thread holds its own reference until it has ended, so the object stays
// valid for a running thread whose handle was closed, and for a closed-over
// handle until CloseHandle.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "FaultPoint.h"
#include "Internal.h"

namespace plat {
namespace {

// Thrown by ExitThread and caught by the trampoline, so the thread's stack
// unwinds and the routine's code after the call does not run.
struct ThreadExit {
    DWORD code;
};

struct ThreadObject {
    std::mutex m;
    std::condition_variable cv;
    LPTHREAD_START_ROUTINE routine = nullptr;
    void* param = nullptr;
    DWORD id = 0;
    pthread_t thread{};
    DWORD suspendCount = 0;
    bool started = false;     // the routine has begun
    bool killed = false;      // terminated before it began
    bool finished = false;    // the trampoline is done with everything of ours
    bool joining = false;
    bool joined = false;
    bool detached = false;
    DWORD exitCode = 0;
    std::atomic<bool> stopRequested{false};
};

struct HandleTable {
    std::mutex m;
    std::unordered_map<std::uintptr_t, std::shared_ptr<ThreadObject>> map;
    std::uintptr_t next = 0x1000;
};

// Never destroyed: threads may outlive static destruction.
HandleTable& Handles() {
    static HandleTable* t = new HandleTable;
    return *t;
}

std::atomic<DWORD> g_nextThreadId{1};

DWORD NewThreadId() {
    DWORD id;
    do {
        id = g_nextThreadId.fetch_add(1);
    } while (id == 0);
    return id;
}

thread_local DWORD t_threadId = 0;
thread_local ThreadObject* t_self = nullptr;  // null on threads not made here

std::shared_ptr<ThreadObject> Lookup(HANDLE h) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.map.end()) return nullptr;
    return it->second;
}

void* Trampoline(void* arg) {
    std::shared_ptr<ThreadObject> self;
    {
        auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(arg);
        self = std::move(*holder);
        delete holder;
    }
    t_threadId = self->id;
    t_self = self.get();
    bool run;
    {
        std::unique_lock<std::mutex> lock(self->m);
        self->cv.wait(lock, [&] { return self->suspendCount == 0 || self->killed; });
        run = !self->killed;
        if (run) self->started = true;
    }
    DWORD code = 0;
    if (run) {
        try {
            code = self->routine(self->param);
        } catch (const ThreadExit& e) {
            code = e.code;
        }
    }
    t_self = nullptr;
    std::lock_guard<std::mutex> lock(self->m);
    if (run) self->exitCode = code;
    self->finished = true;
    self->cv.notify_all();
    return nullptr;
}

}  // namespace

HANDLE CreateThread(void* /*lpThreadAttributes*/, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId) {
    PLAT_FAULT_POINT(CreateThread, nullptr);
    if (!lpStartAddress) {
        detail::SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<ThreadObject>();
    obj->routine = lpStartAddress;
    obj->param = lpParameter;
    obj->id = NewThreadId();
    obj->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (dwStackSize > 0) {
        size_t size = dwStackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN) : dwStackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    auto* holder = new std::shared_ptr<ThreadObject>(obj);
    // pthread_create may store the pthread_t after the thread has begun;
    // holding the lock orders that store before every later read of it.
    int rc;
    {
        std::lock_guard<std::mutex> lock(obj->m);
        rc = pthread_create(&obj->thread, &attr, Trampoline, holder);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        detail::SetError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : detail::Win32FromErrno(rc));
        return nullptr;
    }
    std::uintptr_t h;
    {
        HandleTable& t = Handles();
        std::lock_guard<std::mutex> lock(t.m);
        h = t.next;
        t.next += 4;
        t.map.emplace(h, obj);
    }
    if (lpThreadId) *lpThreadId = obj->id;
    return reinterpret_cast<HANDLE>(h);
}

DWORD ResumeThread(HANDLE hThread) {
    PLAT_FAULT_POINT(ResumeThread, static_cast<DWORD>(-1));
    std::shared_ptr<ThreadObject> obj = Lookup(hThread);
    if (!obj) {
        detail::SetError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    std::lock_guard<std::mutex> lock(obj->m);
    if (obj->finished || obj->killed) {
        detail::SetError(ERROR_ACCESS_DENIED);
        return static_cast<DWORD>(-1);
    }
    DWORD prev = obj->suspendCount;
    if (prev > 0 && --obj->suspendCount == 0) obj->cv.notify_all();
    return prev;
}

void ExitThread(DWORD dwExitCode) {
    if (t_self) throw ThreadExit{dwExitCode};
    // Not one of ours: no trampoline to catch the unwind.
    pthread_exit(nullptr);
}

// POSIX offers no safe way to kill a thread: pthread_cancel and signals
// would stop it holding locks or halfway through the host's code. So only
// a thread that has not begun is really ended; a running one is marked and
// ends itself when the library next asks ThreadStopRequested(). Nothing is
// freed under it: it holds its own reference to its object until it ends.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    PLAT_FAULT_POINT(TerminateThread, FALSE);
    std::shared_ptr<ThreadObject> obj = Lookup(hThread);
    if (!obj) {
        detail::SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (obj.get() == t_self) {
        obj.reset();
        ExitThread(dwExitCode);
    }
    std::lock_guard<std::mutex> lock(obj->m);
    if (obj->finished || obj->killed) return TRUE;
    if (!obj->started) {
        obj->killed = true;
        obj->exitCode = dwExitCode;
        obj->cv.notify_all();
        return TRUE;
    }
    obj->exitCode = dwExitCode;
    obj->stopRequested.store(true);
    return TRUE;
}

bool ThreadStopRequested() { return t_self && t_self->stopRequested.load(); }

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    std::shared_ptr<ThreadObject> obj = Lookup(hHandle);
    if (!obj) {
        detail::SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(obj->m);
    if (obj.get() == t_self) {
        // Waiting for oneself never ends; refuse rather than hang.
        if (dwMilliseconds == INFINITE) {
            detail::SetError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        lock.unlock();
        Sleep(dwMilliseconds);
        return WAIT_TIMEOUT;
    }
    auto done = [&] { return obj->finished; };
    if (dwMilliseconds == INFINITE) {
        obj->cv.wait(lock, done);
    } else if (!obj->cv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), done)) {
        return WAIT_TIMEOUT;
    }
    // Joined before we report the end, so no code of ours runs on it any more.
    if (!obj->joined && !obj->joining && !obj->detached) {
        obj->joining = true;
        lock.unlock();
        pthread_join(obj->thread, nullptr);
        lock.lock();
        obj->joined = true;
        obj->cv.notify_all();
    } else {
        obj->cv.wait(lock, [&] { return obj->joined || obj->detached; });
    }
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE hObject) {
    std::shared_ptr<ThreadObject> obj;
    {
        HandleTable& t = Handles();
        std::lock_guard<std::mutex> lock(t.m);
        auto it = t.map.find(reinterpret_cast<std::uintptr_t>(hObject));
        if (it == t.map.end()) {
            detail::SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = std::move(it->second);
        t.map.erase(it);
    }
    std::lock_guard<std::mutex> lock(obj->m);
    // A waiter that is joining finishes the job; otherwise nobody ever will.
    if (!obj->joined && !obj->joining && !obj->detached) {
        pthread_detach(obj->thread);
        obj->detached = true;
        obj->cv.notify_all();
    }
    return TRUE;
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

}  // namespace plat
