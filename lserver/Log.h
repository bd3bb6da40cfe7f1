// The LServer's log: one line per event. Log formats the event's text and
// hands it to a sink; the sink decides where it goes and how it is stamped.
#ifndef LSERVER_LOG_H
#define LSERVER_LOG_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace lsrv {

// Where the lines go. Write gets one event's text, without a line end.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(const char* text, size_t len) = 0;
};

// A line per event with a UTC timestamp and "lserver[PID]", appended to a
// stream and flushed at once.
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

    void Write(const char* text, size_t len) override;

private:
    FileSink(FILE* out, bool owned) : m_out(out), m_owned(owned) {}
    FILE* m_out;
    bool m_owned = false;
};

class Log {
public:
    // Logs to standard error until Open succeeds or another sink is set.
    Log();
    // Logs to `sink`, which must outlive the log.
    explicit Log(LogSink& sink) : m_sink(&sink) {}
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Appends to the file, creating it (and its folders when makeDirs).
    bool Open(const std::string& path, bool makeDirs, std::string* error);
    void SetVerbose(bool on) { m_verbose = on; }
    // Whether notification texts may be logged.
    bool Verbose() const { return m_verbose; }

    void Line(const char* fmt, ...)
#if defined(__MINGW_PRINTF_FORMAT)  // mingw's C99 printf, not msvcrt's
        __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

private:
    std::unique_ptr<LogSink> m_own;
    LogSink* m_sink;
    bool m_verbose = false;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}/tarn/lserver.log (%LOCALAPPDATA%\tarn\lserver.log on Windows)
std::string DefaultLaunchedLogPath();

}  // namespace lsrv

#endif
