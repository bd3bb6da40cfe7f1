#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Faults.h"
#include "platform/Platform.h"

namespace {

// The stand-in program: records its arguments, pid, directory and one
// variable, then waits (bounded) for the test to look at its descriptors
// and session while it is still running.
const char kProbeScript[] =
    "#!/bin/sh\n"
    "out=${0%/*}\n"
    "printf '%s\\n' \"$@\" > \"$out/args\"\n"
    "echo $$ > \"$out/pid\"\n"
    "pwd > \"$out/pwd\"\n"
    "echo \"${TARN_PROBE_MARK-unset}\" > \"$out/mark\"\n"
    // Made under another name and renamed by a child: once "done" exists
    // the shell holds no descriptor of its own redirections any more.
    ": > \"$out/done.tmp\"\n"
    "mv \"$out/done.tmp\" \"$out/done\"\n"
    "i=0\n"
    "while [ ! -e \"$out/go\" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {  // 10 s at most
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Descriptor number -> what it refers to, for another process.
std::map<int, std::string> OpenDescriptors(pid_t pid) {
    std::map<int, std::string> open;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return open;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n < 0) continue;
        open[std::atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
    }
    ::closedir(d);
    return open;
}

// True when this process has no child at all, reaped or not.
bool NoChildLeft() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A temporary folder put first on PATH for the test's life.
// Lets a waiting probe end, and waits (bounded) until it has.
void Release(pid_t pid, const std::string& dir) {
    WriteFile(dir + "/go", "", 0644);
    for (int i = 0; i < 1000; ++i) {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "probe " << pid << " did not end";
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::faults::Reset();
        char tmpl[] = "/tmp/tarnplat-procXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const char* path = ::getenv("PATH");
        m_oldPath = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
        WriteFile(m_dir + "/tarn-probe", kProbeScript, 0755);
    }
    void TearDown() override {
        ::setenv("PATH", m_oldPath.c_str(), 1);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(NoChildLeft());
    }

    std::string m_dir, m_oldPath;
};

TEST_F(ProcessTest, DetachedProgramFoundOnPathRunsAloneWithItsArguments) {
    ::setenv("TARN_PROBE_MARK", "inherited", 1);
    // A descriptor the program must not inherit.
    int marker = ::open((m_dir + "/tarn-probe").c_str(), O_RDONLY);
    ASSERT_GE(marker, 0);

    std::string line = "tarn-probe alpha  \"two words\" \"\" gamma";
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(plat::CreateProcessA(nullptr, &line[0], nullptr, nullptr, plat::FALSE,
                                     plat::DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
        << plat::GetLastError();
    ::close(marker);
    ::unsetenv("TARN_PROBE_MARK");
    EXPECT_TRUE(NoChildLeft()) << "the launch left a child to reap";
    EXPECT_EQ(pi.hProcess, nullptr);
    EXPECT_EQ(pi.hThread, nullptr);
    ASSERT_TRUE(WaitForFile(m_dir + "/done"));

    EXPECT_EQ(ReadFile(m_dir + "/args"), "alpha\ntwo words\n\ngamma\n");
    const pid_t pid = static_cast<pid_t>(pi.dwProcessId);
    EXPECT_EQ(Trim(ReadFile(m_dir + "/pid")), std::to_string(pid));
    EXPECT_EQ(Trim(ReadFile(m_dir + "/mark")), "inherited");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(Trim(ReadFile(m_dir + "/pwd")), cwd);

    // While it waits: its own session, 0-2 on the null device, and beyond
    // them only the shell's own descriptor on its script.
    const pid_t sid = ::getsid(pid);
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(sid, -1);
    std::map<int, std::string> open = OpenDescriptors(pid);
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(open[fd], "/dev/null") << fd;
    for (const auto& [fd, target] : open) {
        if (fd <= 2) continue;
        EXPECT_EQ(target, m_dir + "/tarn-probe") << "inherited descriptor " << fd;
    }
    Release(pid, m_dir);
}

TEST_F(ProcessTest, GivenEnvironmentAndDirectoryAreUsed) {
    ASSERT_EQ(::mkdir((m_dir + "/work").c_str(), 0755), 0);
    static const char env[] = "PATH=/usr/bin:/bin\0TARN_PROBE_MARK=given\0";
    std::string line = "tarn-probe";
    plat::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(plat::CreateProcessA(nullptr, &line[0], nullptr, nullptr, plat::FALSE,
                                     plat::DETACHED_PROCESS, const_cast<char*>(env),
                                     (m_dir + "/work").c_str(), nullptr, &pi));
    ASSERT_TRUE(WaitForFile(m_dir + "/done"));
    Release(static_cast<pid_t>(pi.dwProcessId), m_dir);
    EXPECT_EQ(Trim(ReadFile(m_dir + "/mark")), "given");
    EXPECT_EQ(Trim(ReadFile(m_dir + "/pwd")), m_dir + "/work");
    EXPECT_EQ(ReadFile(m_dir + "/args"), "\n");  // no arguments: printf prints one empty line
}

// A child's environment with one variable set: every other entry kept once,
// the variable's old value gone, the process's own environment untouched.
TEST_F(ProcessTest, EnvironmentWithSetsOneVariableForTheChildOnly) {
    ASSERT_EQ(::setenv("TARN_PROBE_MARK", "old", 1), 0);
    ASSERT_EQ(::setenv("TARN_PROBE_MARKER", "kept", 1), 0);  // a longer name, not the same variable
    char* block = plat::EnvironmentWith("TARN_PROBE_MARK", "new");
    ASSERT_NE(block, nullptr);
    std::map<std::string, int> seen;
    size_t entries = 0;
    for (const char* p = block; *p; p += std::strlen(p) + 1, ++entries) ++seen[p];
    plat::MemFree(block);
    size_t own = 0;
    for (char** e = environ; *e; ++e) ++own;
    EXPECT_EQ(entries, own);
    EXPECT_EQ(seen["TARN_PROBE_MARK=new"], 1);
    EXPECT_EQ(seen.count("TARN_PROBE_MARK=old"), 0u);
    EXPECT_EQ(seen["TARN_PROBE_MARKER=kept"], 1);
    EXPECT_EQ(seen["PATH=" + std::string(std::getenv("PATH"))], 1);
    EXPECT_STREQ(std::getenv("TARN_PROBE_MARK"), "old");
    ::unsetenv("TARN_PROBE_MARK");
    ::unsetenv("TARN_PROBE_MARKER");
}

TEST_F(ProcessTest, ProgramsThatCannotRunFailTheCall) {
    WriteFile(m_dir + "/tarn-noexec", "#!/bin/sh\n", 0644);
    WriteFile(m_dir + "/tarn-garbage", "\x01\x02 not a program\n", 0755);
    struct Case {
        std::string line;
        plat::DWORD error;
    } cases[] = {
        {"tarn-no-such-program arg", plat::ERROR_FILE_NOT_FOUND},
        {m_dir + "/missing/tarn-probe", plat::ERROR_FILE_NOT_FOUND},  // found by exec only
        {"tarn-noexec", plat::ERROR_ACCESS_DENIED},
        {"tarn-garbage", plat::ERROR_BAD_FORMAT},  // only exec can tell
        {"", plat::ERROR_INVALID_PARAMETER},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        plat::PROCESS_INFORMATION pi{};
        EXPECT_EQ(plat::CreateProcessA(nullptr, &c.line[0], nullptr, nullptr, plat::FALSE,
                                       plat::DETACHED_PROCESS, nullptr, nullptr, nullptr, &pi),
                  plat::FALSE);
        EXPECT_EQ(plat::GetLastError(), c.error);
        EXPECT_TRUE(NoChildLeft());
    }
}

}  // namespace
