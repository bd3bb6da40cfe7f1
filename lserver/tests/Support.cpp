#include "Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

extern char** environ;

#ifndef LSERVER_PATH
#error LSERVER_PATH must name the lserver program
#endif

namespace lsrvtest {

namespace {

// Folders made by TempDir, removed when the test program exits.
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

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::string TempDir() {
    char tmpl[] = "/tmp/lserver-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    g_tempDirs.dirs.push_back(tmpl);
    return tmpl;
}

unsigned short FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& stdoutFile, const std::string& stderrFile) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        std::string key = kv.substr(0, kv.find('='));
        if (!env.count(key)) envs.push_back(kv);
    }
    for (auto& kv : env) envs.push_back(kv.first + "=" + kv.second);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutFile.empty()) posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!stderrFile.empty()) posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot spawn " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

int WaitExit(pid_t pid, Ms bound) {
    int status = 0;
    bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

LServer::LServer(std::vector<std::string> extra, unsigned short port) : m_port(port ? port : FreePort()) {
    m_log = TempDir() + "/lserver.log";
    std::vector<std::string> argv = {LSERVER_PATH, "--address", "127.0.0.1", "--port", std::to_string(m_port),
                                     "--log", m_log, "--idle-exit", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_pid = Spawn(argv);
    if (!WaitLog("listening at")) throw std::runtime_error("the LServer did not start: " + LogText());
}

LServer::~LServer() {
    // A sanitizer report or a crash in the LServer shows as its exit status.
    if (m_pid > 0) {
        EXPECT_EQ(Stop(), 0) << LogText();
    }
}

bool LServer::WaitLog(const std::string& text, Ms bound) const {
    return WaitFor([&] { return LogText().find(text) != std::string::npos; }, bound);
}

int LServer::Stop() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGTERM);
    int rc = WaitExit(m_pid);
    m_pid = -1;
    return rc;
}

RawClient::RawClient(unsigned short port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void RawClient::SendBytes(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        off += static_cast<size_t>(n);
    }
}

void RawClient::SendText(const std::string& text) {
    std::string out(tarnframe::EncodedSize(text.size()), '\0');
    tarnframe::EncodeMessage(text.data(), text.size(), &out[0]);
    SendBytes(out);
}

void RawClient::Send(tagBCMSG& msg) {
    CTarnMsgBuilder builder(&msg);
    CString text;
    if (!builder.bBuildMessage(text)) throw std::runtime_error("cannot build a message");
    SendText(std::string(text.GetString(), static_cast<size_t>(text.GetLength())));
}

void RawClient::Repos(const std::string& r) {
    tagBCREPOSMSG m;
    m.nType = BCMSG_SETREPOS;
    m.strRepos = r.c_str();
    Send(m);
}

void RawClient::Attach(const std::string& a, const std::string& b) {
    tagBCATTACHMSG m;
    m.nType = BCMSG_ATTACH;
    m.strFirst = a.c_str();
    m.strSecond = b.c_str();
    Send(m);
}

void RawClient::AddTarget(const std::string& t) {
    tagBCADDTARGETMSG m;
    m.nType = BCMSG_ADDTARGET;
    m.arrTargets.Add(t.c_str());
    Send(m);
}

void RawClient::DelTarget(const std::string& t) {
    tagBCDELTARGETMSG m;
    m.nType = BCMSG_DELTARGET;
    m.arrTargets.Add(t.c_str());
    Send(m);
}

void RawClient::State(const char* word) {
    tagBCSTATEMSG m;
    m.nType = BCMSG_STATE;
    m.strState = word;
    Send(m);
}

void RawClient::Notify(int code, const std::string& text) {
    tagBCNOTIFYMSG m;
    m.nType = code;
    m.strText = CString(text.data(), static_cast<int>(text.size()));
    Send(m);
}

bool RawClient::Fill(Ms bound) {
    if (m_closed) return false;
    pollfd p{m_fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(bound.count()));
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    m_in.append(buf, static_cast<size_t>(n));
    return true;
}

std::unique_ptr<tagBCMSG> RawClient::Next(Ms bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        m_reader.Feed(m_in.data(), m_in.size());
        m_in.clear();
        auto r = m_reader.Next();
        if (r == tarnframe::MessageReader::kMessage) {
            CTarnMsgParser parser(m_reader.Message());
            return std::unique_ptr<tagBCMSG>(parser.lpParseMsg());
        }
        if (r != tarnframe::MessageReader::kNeedMore) return nullptr;  // nothing that parses
        auto now = std::chrono::steady_clock::now();
        if (now >= end || !Fill(std::chrono::duration_cast<Ms>(end - now))) return nullptr;
    }
}

std::vector<std::string> RawClient::Sync(const char* state) {
    State("BNET");
    std::vector<std::string> got;
    for (;;) {
        auto m = Next();
        if (!m) throw std::runtime_error("no answer to a state request");
        if (m->nType == BCMSG_STATE) break;
        if (m->nType == BCMSG_BROADCAST) {
            const CString& t = static_cast<tagBCNOTIFYMSG*>(m.get())->strText;
            got.emplace_back(t.GetString(), static_cast<size_t>(t.GetLength()));
        }
    }
    if (std::strcmp(state, "BNET") != 0) State(state);
    return got;
}

bool RawClient::WaitClosed(Ms bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!m_closed) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        Fill(std::chrono::duration_cast<Ms>(end - now));
        m_in.clear();
    }
    return true;
}

}  // namespace lsrvtest
