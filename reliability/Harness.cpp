#include "Harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef LSERVER_PATH
#error LSERVER_PATH must name the lserver program
#endif
#ifndef REL_CLIENTS
#error REL_CLIENTS and REL_CYCLES come from the build
#endif

extern char** environ;

namespace rel {

int ScaledClients() { return REL_CLIENTS; }
int ScaledCycles() { return REL_CYCLES; }

namespace {

struct TempDirs {
    std::vector<std::string> dirs;
    ~TempDirs() {
        for (auto& d : dirs) {
            std::string cmd = "rm -rf '" + d + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
} g_tempDirs;

int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

std::string ProcDir(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self"); }

}  // namespace

unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

std::string TempDir() {
    char tmpl[] = "/tmp/tarn-rel-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    g_tempDirs.dirs.push_back(tmpl);
    return tmpl;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WaitUntil(const std::function<bool()>& cond, Ms bound) {
    auto end = Clock::now() + bound;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(Ms(2));
    }
    return true;
}

int CountFds(pid_t pid) {
    // The directory stream of this call is one of the entries when pid is 0.
    int n = CountEntries(ProcDir(pid) + "/fd");
    return pid == 0 ? n - 1 : n;
}

int CountThreads(pid_t pid) { return CountEntries(ProcDir(pid) + "/task"); }

pid_t Spawn(const std::vector<std::string>& argv, const std::string& stdoutFile) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutFile.empty())
        posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot spawn " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

int WaitExit(pid_t pid, Ms bound) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

LServer::LServer() : m_port(FreePort()) {
    m_log = TempDir() + "/lserver.log";
    m_pid = Spawn({LSERVER_PATH, "--address", "127.0.0.1", "--port", std::to_string(m_port), "--log", m_log,
                   "--idle-exit", "60"});
    if (!WaitLog("listening at", Ms(10000))) throw std::runtime_error("the LServer did not start: " + LogText());
    PinLaunchTo(m_port);
}

LServer::~LServer() {
    if (m_pid > 0) Stop();
}

bool LServer::WaitLog(const std::string& text, Ms bound) const {
    return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, bound);
}

int LServer::Stop() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGCONT);  // in case a test left it paused
    kill(m_pid, SIGTERM);
    int rc = WaitExit(m_pid);
    m_pid = -1;
    return rc;
}

int LServer::Kill() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGKILL);
    int rc = WaitExit(m_pid);
    m_pid = -1;
    return rc;
}

void LServer::Pause(bool on) {
    if (m_pid > 0) kill(m_pid, on ? SIGSTOP : SIGCONT);
}

void PinLaunchTo(unsigned short port) {
    setenv("TARN_LSERVER_PORT", std::to_string(port).c_str(), 1);
    setenv("TARN_LSERVER_IDLE_EXIT", "10", 1);
}

void Counter::BroadcastReceived(CString& strText) {
    if (m_keep) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.emplace_back(strText.GetString(), static_cast<size_t>(strText.GetLength()));
    }
    m_count.fetch_add(1);
}

std::vector<std::string> Counter::Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
}

bool Counter::WaitFor(size_t n, Ms bound) const {
    return WaitUntil([&] { return Count() >= n; }, bound);
}

bool Client::WaitState(int s, Ms bound) const {
    return WaitUntil([&] { return State() == s; }, bound);
}

void JoinLocal(Client& c, const std::string& repos) {
    CString r(repos.c_str());
    c.SetRepos(r);
    c.SetState(BNET);
}

bool WaitJoined(const std::vector<Client*>& clients, Ms bound) {
    return WaitUntil(
        [&] {
            for (Client* c : clients)
                if (c->State() != BLOCAL) return false;
            return true;
        },
        bound);
}

}  // namespace rel
