// What the LServer's unit tests share: a log that keeps its lines in
// memory, so that tests read what was logged at once instead of polling a
// file, and a scratch folder for the few units that read files.
#ifndef LSERVER_TESTS_UNITSUPPORT_H
#define LSERVER_TESTS_UNITSUPPORT_H

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Log.h"

namespace lsrvunit {

class CaptureSink : public lsrv::LogSink {
public:
    void Write(const char* text, size_t len) override { lines.emplace_back(text, len); }
    // Lines that contain `part`.
    size_t Count(const std::string& part) const {
        size_t n = 0;
        for (auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    bool Has(const std::string& part) const { return Count(part) > 0; }
    std::string All() const {
        std::string out;
        for (auto& l : lines) out += l + "\n";
        return out;
    }
    std::vector<std::string> lines;
};

struct CapturedLog {
    CaptureSink sink;
    lsrv::Log log{sink};
};

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/lserver-unit-XXXXXX";
        if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~ScratchDir() {
        nftw(m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace lsrvunit

#endif
