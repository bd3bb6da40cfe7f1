#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "Sys.h"

namespace lsrv {

FileSink::~FileSink() {
    if (m_owned && m_out) std::fclose(m_out);
}

std::unique_ptr<FileSink> FileSink::Open(const std::string& path, bool makeDirs, std::string* error) {
    if (makeDirs) {
        const size_t slash = path.find_last_of(sys::kPathSeparators);
        std::string why;
        if (slash != std::string::npos && slash > 0 && !sys::MakeDirectories(path.substr(0, slash), &why)) {
            if (error) *error = "cannot create the folder of " + path + ": " + why;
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
    std::tm t;
    int millis = 0;
    sys::UtcNow(&t, &millis);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::fprintf(m_out, "%s.%03dZ lserver[%d] %.*s\n", stamp, millis, sys::ProcessId(), static_cast<int>(len), text);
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

std::string DefaultLaunchedLogPath() { return sys::DefaultLogPath(); }

}  // namespace lsrv
