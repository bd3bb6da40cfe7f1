// The diagnostics library: routes traced lines to the configured output
// (stderr or an appended file, chosen by the environment) or to a sink
// installed by the host.
//
// A disabled trace costs one atomic load: the environment is read once,
// under a once-flag, and its outcome folded into one atomic word of flags.
// Everything the library keeps lives in storage that is never destroyed, so
// a trace from another library's static destructor is still safe.
#include "peldg61/Peldg.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

// Keeps the slow paths out of line, so a disabled trace is a load, a test
// and a return.
#if defined(__GNUC__)
#define PELDG_COLD __attribute__((noinline, cold))
#else
#define PELDG_COLD
#endif

namespace {

enum : unsigned {
    kReady = 1u,    // environment read
    kOutput = 2u,   // the environment named an output that is open
    kSink = 4u,     // a sink is installed
};

// Categories beyond this many in one setting are ignored; the client uses one.
constexpr int kMaxCategories = 64;

// Outside State so that the fast path needs no guard of a function-local
// static: constant-initialised, trivially destructible.
std::atomic<unsigned> g_flags{0};

struct State {
    // Dumped categories: written under `mutex`, read without it. A reader
    // racing a change may see a mix of old and new entries, never garbage.
    std::atomic<bool> dumpAll{false};
    std::atomic<int> dumpCount{0};
    std::atomic<unsigned long> dumpCategories[kMaxCategories];

    std::once_flag once;
    // Serialises every output line and every sink call.
    std::mutex mutex;
    // stderr or the trace file, never closed; on Windows the file is a
    // handle instead (see OpenTraceFile).
    std::FILE* out = nullptr;
#if defined(_WIN32)
    HANDLE hFile = INVALID_HANDLE_VALUE;
#endif
    PeldgSink sink = nullptr;
    void* sinkContext = nullptr;
};

#if !defined(_WIN32)
// Lines longer than this may leave the trace file in more than one write.
char g_fileBuffer[64 * 1024];
#endif

alignas(State) unsigned char g_stateStorage[sizeof(State)];
alignas(CPelDiagnostic) unsigned char g_diagStorage[sizeof(CPelDiagnostic)];

// Set while this thread is inside the sink, which then holds `mutex`: a
// trace from the sink itself is dropped rather than deadlocking.
thread_local bool t_inSink = false;

State& GetState() {
    // Constructed on first use and never destroyed.
    static State* const s = new (g_stateStorage) State();
    return *s;
}

CPelDiagnostic* TheDiagnostic() {
    static CPelDiagnostic* const d = new (g_diagStorage) CPelDiagnostic();
    return d;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsAll(const char* b, const char* e) {
    if (e - b != 3)
        return false;
    const char* all = "all";
    for (int i = 0; i < 3; ++i) {
        char c = b[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != all[i])
            return false;
    }
    return true;
}

// Parses "all", "" or a comma-separated list of decimal categories; items
// that are not decimal numbers are skipped. Caller holds the mutex (or runs
// inside the once-flag).
void ApplyDumping(State& s, const char* psz) {
    s.dumpCount.store(0, std::memory_order_release);
    s.dumpAll.store(false, std::memory_order_release);
    if (!psz)
        return;
    int n = 0;
    bool all = false;
    const char* p = psz;
    while (*p) {
        const char* b = p;
        while (*p && *p != ',')
            ++p;
        const char* e = p;
        if (*p == ',')
            ++p;
        while (b < e && IsSpace(*b))
            ++b;
        while (e > b && IsSpace(e[-1]))
            --e;
        if (b == e)
            continue;
        if (EqualsAll(b, e)) {
            all = true;
            continue;
        }
        unsigned long v = 0;
        bool ok = true;
        bool overflow = false;
        for (const char* q = b; q < e; ++q) {
            if (*q < '0' || *q > '9') {
                ok = false;
                break;
            }
            unsigned long d = static_cast<unsigned long>(*q - '0');
            if (v > (static_cast<unsigned long>(-1) - d) / 10)
                overflow = true;
            v = v * 10 + d;
        }
        if (!ok || overflow || n >= kMaxCategories)
            continue;
        s.dumpCategories[n++].store(v, std::memory_order_relaxed);
    }
    s.dumpCount.store(n, std::memory_order_release);
    s.dumpAll.store(all, std::memory_order_release);
}

// Opens the trace file for appending, so that each line lands whole at the
// end even with other processes appending to the same file.
bool OpenTraceFile(State& s, const char* pszPath) {
#if defined(_WIN32)
    // The C library emulates append by a seek before each write, which
    // races with other processes; a handle with append access only has the
    // system place every write at the end.
    HANDLE h = CreateFileA(pszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    s.hFile = h;
    return true;
#else
    s.out = std::fopen(pszPath, "ab");
    if (!s.out)
        return false;
    // Each line is copied whole into the empty buffer and flushed at once:
    // one write per line. (An unbuffered stream of some C libraries writes
    // in pieces.)
    std::setvbuf(s.out, g_fileBuffer, _IOFBF, sizeof g_fileBuffer);
    return true;
#endif
}

// Writes one composed line in one write. Caller holds the mutex.
bool WriteLine(State& s, const std::string& line) {
#if defined(_WIN32)
    if (s.hFile != INVALID_HANDLE_VALUE) {
        DWORD dwWritten = 0;
        return WriteFile(s.hFile, line.data(), static_cast<DWORD>(line.size()), &dwWritten, nullptr) &&
               dwWritten == line.size();
    }
#endif
    if (!s.out)
        return false;
    const bool bWritten = std::fwrite(line.data(), 1, line.size(), s.out) == line.size();
    return std::fflush(s.out) == 0 && bWritten;
}

void ReadEnvironment(State& s) {
    for (auto& c : s.dumpCategories)
        c.store(0, std::memory_order_relaxed);
    ApplyDumping(s, std::getenv("PELDG_DUMP"));

    unsigned flags = kReady;
    const char* trace = std::getenv("PELDG_TRACE");
    if (trace && *trace) {
        if (std::strcmp(trace, "stderr") == 0) {
            s.out = stderr;
        } else {
            if (OpenTraceFile(s, trace))
                flags |= kOutput;
            else
                std::fprintf(stderr, "peldg61: cannot open trace file %s; tracing off\n", trace);
        }
        if (s.out)
            flags |= kOutput;
    }
    g_flags.fetch_or(flags, std::memory_order_acq_rel);
}

PELDG_COLD unsigned FirstFlags() {
    State& s = GetState();
    std::call_once(s.once, [&s] { ReadEnvironment(s); });
    return g_flags.load(std::memory_order_acquire);
}

// The flags, after reading the environment if nobody has yet.
inline unsigned Flags() {
    const unsigned f = g_flags.load(std::memory_order_acquire);
    return (f & kReady) ? f : FirstFlags();
}

unsigned long ProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

unsigned long ThreadId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(GetCurrentThreadId());
#elif defined(__linux__)
    return static_cast<unsigned long>(syscall(SYS_gettid));
#else
    return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#endif
}

// "2024-05-01T12:34:56.123456Z" into buf (at least 28 bytes). The civil
// date is computed here because gmtime is not thread-safe and its safe
// variants differ between platforms.
void FormatTimestamp(char* buf, size_t size) {
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    long long secs = now / 1000000;
    long long micros = now % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    long long days = secs / 86400;
    long long sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    // Days since 1970-01-01 to year/month/day (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    std::snprintf(buf, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ", y, m, d, sod / 3600,
                  (sod / 60) % 60, sod % 60, micros);
}

// The output line: timestamp, process id, thread id, then for a dump
// "[unit:line] ", for a developer trace "[dev] ", then the text, ending in
// one newline.
void ComposeLine(std::string& line, int nKind, const char* pszUnit, int nLine, const char* pszText) {
    char ts[40];
    FormatTimestamp(ts, sizeof ts);
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%s %lu %lu ", ts, ProcessId(), ThreadId());
    const size_t textLen = std::strlen(pszText);
    line.reserve(std::strlen(prefix) + textLen + (pszUnit ? std::strlen(pszUnit) : 0) + 32);
    line += prefix;
    if (nKind == PELDG_KIND_DUMP) {
        char lineNo[16];
        std::snprintf(lineNo, sizeof lineNo, ":%d] ", nLine);
        line += '[';
        line += pszUnit;
        line += lineNo;
    } else if (nKind == PELDG_KIND_DEV) {
        line += "[dev] ";
    }
    line.append(pszText, textLen);
    if (textLen == 0 || pszText[textLen - 1] != '\n')
        line += '\n';
}

// Delivers one line to the sink, or else to the configured output.
PELDG_COLD int Emit(int nKind, const char* pszUnit, int nLine, const char* pszText) {
    if (t_inSink)
        return 0;
    try {
        State& s = GetState();
        if (!pszText)
            pszText = "";
        if (nKind == PELDG_KIND_DUMP && !pszUnit)
            pszUnit = "";

        // The file line is composed before taking the lock, so the lock
        // covers only the write.
        std::string line;
        if (!(g_flags.load(std::memory_order_acquire) & kSink))
            ComposeLine(line, nKind, pszUnit, nLine, pszText);

        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.sink) {
            t_inSink = true;
            try {
                s.sink(s.sinkContext, nKind, nKind == PELDG_KIND_DUMP ? pszUnit : nullptr,
                       nKind == PELDG_KIND_DUMP ? nLine : 0, pszText);
            } catch (...) {
                // A sink that throws loses its line, not the caller's flow.
            }
            t_inSink = false;
            return 1;
        }
        if (!(g_flags.load(std::memory_order_relaxed) & kOutput))
            return 0;
        if (line.empty())  // the sink went away between the check and the lock
            ComposeLine(line, nKind, pszUnit, nLine, pszText);
        return WriteLine(s, line) ? 1 : 0;
    } catch (...) {
        // Out of memory or a failed lock: drop the line.
        return 0;
    }
}

int Trace(int nKind, const char* pszUnit, int nLine, const char* pszText) {
    if (!(Flags() & (kOutput | kSink)))
        return 0;
    return Emit(nKind, pszUnit, nLine, pszText);
}

}  // namespace

CPelDiagnostic::~CPelDiagnostic() = default;

int CPelDiagnostic::IsDumping(unsigned long ulCategory) {
    try {
        Flags();
        State& s = GetState();
        if (s.dumpAll.load(std::memory_order_acquire))
            return 1;
        const int n = s.dumpCount.load(std::memory_order_acquire);
        for (int i = 0; i < n && i < kMaxCategories; ++i)
            if (s.dumpCategories[i].load(std::memory_order_relaxed) == ulCategory)
                return 1;
    } catch (...) {
    }
    return 0;
}

extern "C" {

PELDG_API int PeldgTrace(const char* pszText) { return Trace(PELDG_KIND_TRACE, nullptr, 0, pszText); }

PELDG_API CPelDiagnostic* PeldgGetDiagnostics(int nWhich) {
    try {
        if (nWhich != 0 || !(Flags() & (kOutput | kSink)))
            return nullptr;
        return TheDiagnostic();
    } catch (...) {
        return nullptr;
    }
}

PELDG_API int PeldgDumpFormatString(CPelDiagnostic* pDiag, const char* pszUnit, int nLine,
                                    const char* pszText) {
    // Without the object diagnostics were off when the caller asked.
    if (!pDiag)
        return 0;
    return Trace(PELDG_KIND_DUMP, pszUnit, nLine, pszText);
}

PELDG_API int PeldgDevTrace(const char* pszText) { return Trace(PELDG_KIND_DEV, nullptr, 0, pszText); }

PELDG_API void PeldgSetSink(PeldgSink pfnSink, void* pContext) {
    try {
        Flags();
        State& s = GetState();
        auto install = [&] {
            s.sink = pfnSink;
            s.sinkContext = pfnSink ? pContext : nullptr;
            if (pfnSink)
                g_flags.fetch_or(kSink, std::memory_order_acq_rel);
            else
                g_flags.fetch_and(~static_cast<unsigned>(kSink), std::memory_order_acq_rel);
        };
        if (t_inSink) {
            // Called from the sink: this thread already holds the lock.
            install();
            return;
        }
        // Taking the lock waits for a running call of the previous sink.
        std::lock_guard<std::mutex> lock(s.mutex);
        install();
    } catch (...) {
    }
}

PELDG_API void PeldgSetDumping(const char* pszCategories) {
    try {
        Flags();
        State& s = GetState();
        if (t_inSink) {
            ApplyDumping(s, pszCategories);
            return;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        ApplyDumping(s, pszCategories);
    } catch (...) {
    }
}

}  // extern "C"
