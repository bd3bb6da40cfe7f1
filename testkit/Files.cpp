#include "testkit/Files.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <direct.h>
#undef SearchPath  // the system's name for SearchPathA, not our class
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tk {

namespace {

std::string MakeDir() {
#if defined(_WIN32)
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the counter separates
    // calls within one of them.
    std::string path = std::string(base) + "tarntest" + std::to_string(GetCurrentProcessId()) + "_" +
                       std::to_string(++counter);
    _mkdir(path.c_str());
    return path;
#else
    // A writable array, because mkdtemp replaces the X characters in place and returns this same
    // buffer; the return below copies it into a string before the array goes.
    char tmpl[] = "/tmp/tarntest.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) {
        std::perror("mkdtemp");
        std::abort();
    }
    return made;
#endif
}

void RemoveDir(const std::string& path) {
#if defined(_WIN32)
    std::string cmd = "rmdir /s /q \"" + path + "\"";
#else
    std::string cmd = "rm -rf '" + path + "'";
#endif
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Folders of NewTempDir, removed when the program exits.
struct LateDirs {
    std::mutex lock;
    std::vector<std::string> dirs;
    ~LateDirs() {
        for (const auto& d : dirs) RemoveDir(d);
    }
};

LateDirs& Late() {
    // Built at the first call and destroyed at normal program exit, which is when the collected
    // folders are deleted.
    static LateDirs dirs;
    return dirs;
}

}  // namespace

TempDir::TempDir() : m_path(MakeDir()) {}
TempDir::~TempDir() { RemoveDir(m_path); }

std::string NewTempDir() {
    std::string path = MakeDir();
    LateDirs& late = Late();
    std::lock_guard<std::mutex> guard(late.lock);
    late.dirs.push_back(path);
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

SearchPath::SearchPath(const std::string& dir, bool only) {
    const char* old = std::getenv("PATH");
    // Tells an unset PATH from an empty one, since m_old is "" for both; the POSIX branch of the
    // destructor needs the difference to unset it again.
    m_had = old != nullptr;
    m_old = old ? old : "";
#if defined(_WIN32)
    std::string value = only ? dir : dir + ";" + m_old;
    _putenv_s("PATH", value.c_str());
#else
    std::string value = only ? dir : dir + ":" + m_old;
    ::setenv("PATH", value.c_str(), 1);
#endif
}

SearchPath::~SearchPath() {
#if defined(_WIN32)
    _putenv_s("PATH", m_old.c_str());
#else
    if (m_had) ::setenv("PATH", m_old.c_str(), 1);
    else ::unsetenv("PATH");
#endif
}

namespace {

// Writes the stand-in into dir; returns the path of its record.
std::string WriteLauncher(const std::string& dir) {
#if defined(_WIN32)
    // CreateProcessA starts programs, not scripts: copy the stand-in
    // program that the build puts beside the test program. It writes its
    // record into its own folder.
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string exe(self, n);
    // Keeps everything up to the last backslash: "C:\t\tests.exe" gives "C:\t\". Without a
    // backslash, npos + 1 wraps to 0 and the prefix is empty.
    exe = exe.substr(0, exe.find_last_of('\\') + 1) + "tt_fake_jvhost61.exe";
    if (!CopyFileA(exe.c_str(), (dir + "\\jvhost61.exe").c_str(), FALSE))
        std::fprintf(stderr, "could not copy %s\n", exe.c_str());
    return dir + "\\args.log";
#else
    const std::string path = dir + "/jvhost61";
    // A run with the arguments "-a b" appends "2:-a b". The first run creates the record, so until
    // then Args() reads as empty, which WaitRun relies on.
    WriteFile(path, "#!/bin/sh\necho \"$#:$*\" >> '" + dir + "/args.log'\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return dir + "/args.log";
#endif
}

}  // namespace

// Members are built in the order of their declaration: the folder, then the program in it, then
// the PATH change. Destruction runs backwards, so PATH is restored before the folder is deleted.
FakeLauncher::FakeLauncher() : m_record(WriteLauncher(m_dir.Path())), m_path(m_dir.Path()) {}

bool FakeLauncher::WaitRun(Ms bound) const {
    return WaitUntil([&] { return !Args().empty(); }, bound);
}

}  // namespace tk
