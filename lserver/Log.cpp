#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "Json.h"
#include "Sys.h"

namespace lsrv {

namespace {

constexpr size_t kLineMax = 1023;         // a longer line is cut, as it always was
constexpr size_t kPendingMax = 64 * 1024;  // kept back at most before a write
constexpr auto kSummaryPeriod = std::chrono::seconds(10);

FILE* OpenAppend(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    // Unbuffered: each flush is one write of whole lines, so that LServers
    // sharing the file (one of them about to exit) never cut each other's.
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

std::string Format(const char* fmt, va_list ap) {
    char text[kLineMax + 1];
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) return std::string();
    return std::string(text, std::min(static_cast<size_t>(n), kLineMax));
}

}  // namespace

std::string EscapeLogText(const char* text, size_t len, size_t max) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(len, max));
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char e[4];
        size_t n = 0;
        if (c == '\\') e[n++] = '\\', e[n++] = '\\';
        else if (c == '\n') e[n++] = '\\', e[n++] = 'n';
        else if (c == '\r') e[n++] = '\\', e[n++] = 'r';
        else if (c == '\t') e[n++] = '\\', e[n++] = 't';
        else if (c < 0x20 || c == 0x7f) e[n++] = '\\', e[n++] = 'x', e[n++] = hex[c >> 4], e[n++] = hex[c & 15];
        else if (c >= 0x80) {
            // UTF-8 as it is, but for what a terminal acts on (C1 controls,
            // bidirectional overrides): each of its bytes escaped, as a
            // lone byte of 0x80 to 0x9F is (a C1 control read as Latin-1).
            unsigned long cp = 0;
            size_t seq = json::Utf8At(text + i, len - i, &cp);
            const bool acting = seq ? json::IsActingCodePoint(cp) : c <= 0x9F;
            if (!seq) seq = 1;
            std::string piece;
            for (size_t k = 0; k < seq; ++k) {
                const unsigned char b = static_cast<unsigned char>(text[i + k]);
                if (acting) piece += {'\\', 'x', hex[b >> 4], hex[b & 15]};
                else piece.push_back(static_cast<char>(b));
            }
            if (out.size() + piece.size() > max) break;
            out += piece;
            i += seq - 1;
            continue;
        } else e[n++] = static_cast<char>(c);
        if (out.size() + n > max) break;
        out.append(e, n);
    }
    return out;
}

FileSink::~FileSink() {
    Flush();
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
    FILE* f = OpenAppend(path);
    if (!f) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FileSink>(new FileSink(f, path));
}

void FileSink::Write(const char* text, size_t len) {
    std::tm t;
    int millis = 0;
    sys::UtcNow(&t, &millis);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    char head[96];
    const int n = std::snprintf(head, sizeof head, "%s.%03dZ lserver[%d] ", stamp, millis, sys::ProcessId());
    m_pending.append(head, static_cast<size_t>(std::max(n, 0)));
    m_pending.append(text, len);
    m_pending += '\n';
    if (m_pending.size() >= kPendingMax) Flush();
}

void FileSink::Flush() {
    if (m_pending.empty()) return;
    if (m_rotateBytes && !m_path.empty() && m_out && std::fseek(m_out, 0, SEEK_END) == 0) {
        // Asked each time: other LServers may append to the same file.
        const long size = std::ftell(m_out);
        if (size > 0 && static_cast<size_t>(size) + m_pending.size() > m_rotateBytes) Rotate();
    }
    // Nowhere to log to: the lines are lost, the service goes on.
    if (m_out) std::fwrite(m_pending.data(), 1, m_pending.size(), m_out);
    m_pending.clear();
    if (m_pending.capacity() > 2 * kPendingMax) m_pending.shrink_to_fit();
}

// Closed first: a file that is open cannot be renamed everywhere.
void FileSink::Rotate() {
    const std::string old = m_path + ".1";
    std::fclose(m_out);
    std::remove(old.c_str());
    std::rename(m_path.c_str(), old.c_str());
    m_out = OpenAppend(m_path);
}

Log::Log() : m_own(new FileSink(stderr)), m_sink(m_own.get()) {}

Log::~Log() {
    for (auto& kv : m_faults)
        for (auto& k : kv.second.kinds) Summarise(kv.first, k.first, k.second);
    SummariseFloods(true);
    m_sink->Flush();
}

bool Log::Open(const std::string& path, bool makeDirs, std::string* error) {
    std::unique_ptr<FileSink> sink = FileSink::Open(path, makeDirs, error);
    if (!sink) return false;
    m_sink->Flush();
    m_file = sink.get();
    m_own = std::move(sink);
    m_sink = m_own.get();
    return true;
}

void Log::SetRotate(size_t bytes) {
    if (m_file) m_file->SetRotate(bytes);
}

void Log::Emit(const char* text, size_t len, bool toSink, const char* fmt) {
    const std::string safe = EscapeLogText(text, len, kLineMax);
    // A watcher sees every event; the log summarises floods.
    if (toSink && (!fmt || m_verbose || Admit(fmt, safe))) m_sink->Write(safe.data(), safe.size());
    if (m_observer) m_observer->Event(safe.data(), safe.size());
}

bool Log::Admit(const char* fmt, const std::string& text) {
    // The source: the text without its numbers (connection numbers, ports,
    // counts), so that one peer address or broker is one source.
    std::string source;
    source.reserve(text.size());
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) source.push_back(c);
        else if (source.empty() || source.back() != '#') source.push_back('#');
    }
    KindBursts& kind = m_bursts[fmt];
    Burst* b;
    auto it = kind.sources.find(source);
    if (it != kind.sources.end()) b = &it->second;
    else if (kind.sources.size() < kSourcesPerKind) b = &kind.sources.emplace(source, Burst()).first->second;
    else b = &kind.others;
    if (b->written == 0 && b->held == 0) {
        b->since = m_now();
        b->like = b == &kind.others ? fmt : source;
    }
    if (b->written < kBurstLines) {
        ++b->written;
        return true;
    }
    ++b->held;
    return false;
}

void Log::SummariseFloods(bool all) {
    const Clock::time_point now = m_now();
    for (auto k = m_bursts.begin(); k != m_bursts.end();) {
        auto due = [&](Burst& b) {
            if (!all && now - b.since < kSummaryWindow) return false;
            if (b.held) {
                const std::string like = b.like.size() > 160 ? b.like.substr(0, 160) + "..." : b.like;
                const std::string line = std::to_string(b.held) + " more line(s) like \"" + like + "\" in " +
                                         std::to_string(static_cast<long long>(kSummaryWindow.count())) + " s";
                const std::string safe = EscapeLogText(line.data(), line.size(), kLineMax);
                m_sink->Write(safe.data(), safe.size());
            }
            // A flood that goes on is summarised again after the next
            // window; a quiet source is forgotten.
            const bool flooding = b.held != 0;
            b.written = 0;
            b.held = 0;
            b.since = now;
            return !flooding;
        };
        for (auto s = k->second.sources.begin(); s != k->second.sources.end();) {
            if (due(s->second)) s = k->second.sources.erase(s);
            else ++s;
        }
        if (k->second.others.written || k->second.others.held) due(k->second.others);
        if (k->second.sources.empty() && !k->second.others.written && !k->second.others.held) k = m_bursts.erase(k);
        else ++k;
    }
}

void Log::Note(const char* fmt, ...) {
    if (!m_verbose && !m_observer) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Format(fmt, ap);
    va_end(ap);
    Emit(text.data(), text.size(), m_verbose);
}

void Log::Line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Format(fmt, ap);
    va_end(ap);
    Emit(text.data(), text.size(), true, fmt);
}

size_t Log::Fault(unsigned long long conn, const char* kind, const char* fmt, ...) {
    Faults& f = m_faults[conn];
    if (f.total >= m_faultLimit) return f.total;  // cut off already: its reader stops
    ++f.total;
    const Clock::time_point now = m_now();
    auto it = f.kinds.find(kind);
    if (it != f.kinds.end() && now - it->second.since < kSummaryPeriod) {
        ++it->second.repeats;
        return f.total;
    }
    if (it != f.kinds.end()) Summarise(conn, it->first, it->second);
    else it = f.kinds.emplace(kind, Kind()).first;
    it->second.since = now;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Format(fmt, ap);
    va_end(ap);
    Emit(text.data(), text.size(), true, fmt);
    return f.total;
}

void Log::Summarise(unsigned long long conn, const std::string& kind, Kind& k) {
    if (!k.repeats) return;
    Line("conn %llu dropped %llu more %s", conn, k.repeats, kind.c_str());
    k.repeats = 0;
}

void Log::EndConn(unsigned long long conn) {
    auto it = m_faults.find(conn);
    if (it == m_faults.end()) return;
    for (auto& k : it->second.kinds) Summarise(conn, k.first, k.second);
    m_faults.erase(it);
}

void Log::Tick() {
    SummariseFloods(false);
    const Clock::time_point now = m_now();
    for (auto& kv : m_faults) {
        for (auto it = kv.second.kinds.begin(); it != kv.second.kinds.end();) {
            if (now - it->second.since < kSummaryPeriod) {
                ++it;
                continue;
            }
            // A flood that goes on gets one summary a second; a quiet kind
            // is forgotten, so that its next fault is a line again.
            if (it->second.repeats) {
                Summarise(kv.first, it->first, it->second);
                it->second.since = now;
                ++it;
            } else {
                it = kv.second.kinds.erase(it);
            }
        }
    }
    m_sink->Flush();
}

std::string DefaultLaunchedLogPath() { return sys::DefaultLogPath(); }

}  // namespace lsrv
