// The LServer's log: one line per event, with a timestamp.
#ifndef LSERVER_LOG_H
#define LSERVER_LOG_H

#include <cstdio>
#include <string>

namespace lsrv {

class Log {
public:
    // Logs to stderr until Open succeeds.
    Log() = default;
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Appends to the file, creating it (and its folders when makeDirs).
    bool Open(const std::string& path, bool makeDirs, std::string* error);
    void SetVerbose(bool on) { m_verbose = on; }
    // Whether notification texts may be logged.
    bool Verbose() const { return m_verbose; }

    void Line(const char* fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

private:
    FILE* m_file = nullptr;
    bool m_verbose = false;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}/tarn/lserver.log
std::string DefaultLaunchedLogPath();

}  // namespace lsrv

#endif
