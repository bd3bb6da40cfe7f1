#include "Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lsrv {

namespace {

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

FileSink::~FileSink() {
    if (m_owned && m_out) std::fclose(m_out);
}

std::unique_ptr<FileSink> FileSink::Open(const std::string& path, bool makeDirs, std::string* error) {
    if (makeDirs) {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) {
            if (error) *error = "cannot create the folder of " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Whole lines: several LServers (one of them about to exit) may share the file.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    return std::unique_ptr<FileSink>(new FileSink(f, true));
}

void FileSink::Write(const char* text, size_t len) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::fprintf(m_out, "%s.%03dZ lserver[%d] %.*s\n", stamp, static_cast<int>(ts.tv_nsec / 1000000),
                 static_cast<int>(::getpid()), static_cast<int>(len), text);
    std::fflush(m_out);
}

Log::Log() : m_own(new FileSink(stderr)), m_sink(m_own.get()) {}

Log::~Log() = default;

bool Log::Open(const std::string& path, bool makeDirs, std::string* error) {
    std::unique_ptr<FileSink> sink = FileSink::Open(path, makeDirs, error);
    if (!sink) return false;
    m_own = std::move(sink);
    m_sink = m_own.get();
    return true;
}

void Log::Line(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // A longer line is cut, as it always was.
    m_sink->Write(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

std::string DefaultLaunchedLogPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.local/state";
    }
    return base + "/tarn/lserver.log";
}

}  // namespace lsrv
