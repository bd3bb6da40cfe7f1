// The LServer's log: one line per event. Log formats the event's text and
// hands it to a sink; the sink decides where it goes and how it is stamped.
#ifndef LSERVER_LOG_H
#define LSERVER_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace lsrv {

// Where the lines go. Write gets one event's text, without a line end.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(const char* text, size_t len) = 0;
    // Lines kept back so far go out now.
    virtual void Flush() {}
};

// A line per event with a UTC timestamp and "lserver[PID]", appended to a
// file. Lines are kept back until Flush, the destructor or 64 KiB, and go
// out as whole lines, so that LServers sharing a file never cut each
// other's lines.
class FileSink : public LogSink {
public:
    // Writes to `out` and leaves it open at the end (standard error).
    explicit FileSink(FILE* out) : m_out(out) {}
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Appends to the file, creating it (and its folders when makeDirs); null
    // with *error when it cannot.
    static std::unique_ptr<FileSink> Open(const std::string& path, bool makeDirs, std::string* error);

    // Once the file holds more than `bytes`, it becomes FILE.1 (replacing
    // the one before) and a new file is begun. 0: never.
    void SetRotate(size_t bytes) { m_rotateBytes = bytes; }

    void Write(const char* text, size_t len) override;
    void Flush() override;

private:
    FileSink(FILE* out, std::string path) : m_out(out), m_path(std::move(path)), m_owned(true) {}
    void Rotate();
    FILE* m_out;
    std::string m_path;  // empty: not a file of ours
    bool m_owned = false;
    size_t m_rotateBytes = 0;
    std::string m_pending;
};

// Sees every event as it is logged (the control endpoint's monitors).
class LogObserver {
public:
    virtual ~LogObserver() = default;
    virtual void Event(const char* text, size_t len) = 0;
};

class Log {
public:
    using Clock = std::chrono::steady_clock;

    // Logs to standard error until Open succeeds or another sink is set.
    Log();
    // Logs to `sink`, which must outlive the log.
    explicit Log(LogSink& sink) : m_sink(&sink) {}
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Appends to the file, creating it (and its folders when makeDirs).
    bool Open(const std::string& path, bool makeDirs, std::string* error);
    // The file opened by Open rotates past `bytes` (see FileSink).
    void SetRotate(size_t bytes);
    void SetVerbose(bool on) { m_verbose = on; }
    // Whether notification texts may be logged.
    bool Verbose() const { return m_verbose; }

    // One line. Control bytes and backslashes in the text are escaped
    // (\n, \x1b, \\), so that no text can end a line or forge another.
    // Lines of one kind (their format) and source (the text with its
    // numbers left out: a peer's address, a broker) are summarised past
    // kBurstLines within kSummaryWindow: the rest are counted and said in
    // one line at the window's end, so that no flood (faults, connections
    // churned, publications) can fill the log. Not while verbose.
    void Line(const char* fmt, ...)
#if defined(__MINGW_PRINTF_FORMAT)  // mingw's C99 printf, not msvcrt's
        __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // A fault of connection `conn`'s client, of one kind (a plural noun for
    // the summary: "frames of length 0"). The first of a kind is a line of
    // its own; repeats within 10 s are counted and logged as one summary
    // ("conn 12 dropped 999 more frames of length 0"). Returns the
    // connection's faults so far, of every kind; past the fault limit
    // nothing more is counted.
    size_t Fault(unsigned long long conn, const char* kind, const char* fmt, ...)
#if defined(__MINGW_PRINTF_FORMAT)
        __attribute__((format(__MINGW_PRINTF_FORMAT, 4, 5)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 4, 5)))
#endif
        ;
    size_t FaultsOf(unsigned long long conn) const {
        auto it = m_faults.find(conn);
        return it == m_faults.end() ? 0 : it->second.total;
    }
    // The faults after which a connection is cut off: its reader stops at
    // once when it reaches them (see FaultLimitReached).
    void SetFaultLimit(size_t limit) { m_faultLimit = limit; }
    bool FaultLimitReached(unsigned long long conn) const { return FaultsOf(conn) >= m_faultLimit; }

    static constexpr unsigned kBurstLines = 50;
    static constexpr std::chrono::seconds kSummaryWindow{10};
    static constexpr size_t kSourcesPerKindForTests = 8;
    // The connection is gone: its summaries are written, its counts dropped.
    void EndConn(unsigned long long conn);
    // Writes the summaries that are due and flushes the sink (on a short timer).
    void Tick();
    void Flush() { m_sink->Flush(); }

    // An event worth a line only to someone watching: to the observer, and
    // to the log itself only when verbose.
    void Note(const char* fmt, ...)
#if defined(__MINGW_PRINTF_FORMAT)
        __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // At most one; it must outlive the log or be unset first.
    void SetObserver(LogObserver* observer) { m_observer = observer; }
    bool Observed() const { return m_observer != nullptr; }

    // For tests: where the time comes from.
    void SetClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

private:
    struct Kind {
        Clock::time_point since;  // start of the current second
        unsigned long long repeats = 0;
    };
    struct Faults {
        size_t total = 0;
        std::map<std::string, Kind> kinds;
    };
    // toSink false: for the observer only. fmt: the line's kind, for the
    // summaries of floods (null: never summarised).
    void Emit(const char* text, size_t len, bool toSink = true, const char* fmt = nullptr);
    void Summarise(unsigned long long conn, const std::string& kind, Kind& k);
    // Whether a line of this kind and text goes to the sink now, or is
    // counted into its summary.
    bool Admit(const char* fmt, const std::string& text);
    void SummariseFloods(bool all);

    // Lines of one kind and source within the current window.
    struct Burst {
        Clock::time_point since;
        unsigned written = 0;
        unsigned long long held = 0;
        std::string like;  // what the summary names
    };
    struct KindBursts {
        std::map<std::string, Burst> sources;
        Burst others;  // sources past kSourcesPerKind share one count
    };
    static constexpr size_t kSourcesPerKind = kSourcesPerKindForTests;
    std::unordered_map<const char*, KindBursts> m_bursts;
    size_t m_faultLimit = static_cast<size_t>(-1);

    std::unique_ptr<LogSink> m_own;
    LogSink* m_sink;
    FileSink* m_file = nullptr;  // m_own, when Open made it
    bool m_verbose = false;
    std::unordered_map<unsigned long long, Faults> m_faults;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
    LogObserver* m_observer = nullptr;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}/tarn/lserver.log (%LOCALAPPDATA%\tarn\lserver.log on Windows)
std::string DefaultLaunchedLogPath();

// The text with control bytes (and 0x7f) as \n, \r, \t or \xHH and each
// backslash doubled, cut to at most `max` bytes without splitting an escape.
std::string EscapeLogText(const char* text, size_t len, size_t max);

}  // namespace lsrv

#endif
