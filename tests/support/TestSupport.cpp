#include "support/TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>
using socklen_t = int;
#define TT_CLOSE closesocket
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#define TT_CLOSE ::close
#endif

#include "peldg61/Peldg.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/MsgCodes.h"
#include "tarnmsg61/TarnMsg.h"
#if defined(_WIN32)
#include "platform/windows/FaultsWin.h"
#endif

namespace tt {

#if defined(_WIN32)
namespace {

// Winsock for the tests' own sockets, and loopback for every address the
// client resolves: under Wine the host name resolves to the network
// address, which the tests must never reach. The pin outlives Reset().
class WindowsTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        plat::faults::PinHostAddress(htonl(INADDR_LOOPBACK));
        plat::faults::SubstituteHostAddress(htonl(INADDR_LOOPBACK));
    }
    void TearDown() override { ::WSACleanup(); }
};

::testing::Environment* const g_windowsEnvironment =
    ::testing::AddGlobalTestEnvironment(new WindowsTestEnvironment);

}  // namespace
#endif

// ---- DiagCapture -----------------------------------------------------------

DiagCapture::DiagCapture() { PeldgSetSink(&DiagCapture::Sink, this); }
DiagCapture::~DiagCapture() { PeldgSetSink(nullptr, nullptr); }

void DiagCapture::Sink(void* ctx, int kind, const char* unit, int, const char* text) {
    DiagCapture* self = static_cast<DiagCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (kind == PELDG_KIND_TRACE) self->m_lines.emplace_back(text ? text : "");
    else if (kind == PELDG_KIND_DUMP) self->m_dumps.emplace_back(unit ? unit : "", text ? text : "");
    else if (kind == PELDG_KIND_DEV) self->m_dev.emplace_back(text ? text : "");
}

std::vector<std::string> DiagCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::pair<std::string, std::string>> DiagCapture::Dumps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dumps;
}

std::vector<std::string> DiagCapture::DevLines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dev;
}

int DiagCapture::Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& l : m_lines) n += l == line;
    return n;
}

void DiagCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_dumps.clear();
    m_dev.clear();
}

// ---- host address ----------------------------------------------------------

std::uint32_t HostAddress() {
#if defined(_WIN32)
    // The tests on this platform talk to loopback only (the seam substitutes it).
    return htonl(INADDR_LOOPBACK);
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    std::uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return a;
#endif
}

bool HostIsLoopback() {
    std::uint32_t a = ntohl(HostAddress());
    return (a >> 24) == 127;
}

// ---- Peer ------------------------------------------------------------------

namespace {

bool WaitReadable(long long fd, milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
#if defined(_WIN32)
    FD_SET(static_cast<SOCKET>(fd), &set);
#else
    FD_SET(static_cast<int>(fd), &set);
#endif
    timeval tv;
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    return ::select(static_cast<int>(fd) + 1, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

Peer::Peer() : Peer(0) {}

Peer::Peer(int port) {
    long long s = static_cast<long long>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = HostAddress();
    a.sin_port = htons(static_cast<unsigned short>(port));
    int one = 1;
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(static_cast<int>(s), 16) != 0) {
        TT_CLOSE(static_cast<int>(s));
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_listen = s;
}

Peer::~Peer() {
    CloseConnection();
    StopListening();
}

void Peer::StopListening() {
    if (m_listen >= 0) TT_CLOSE(static_cast<int>(m_listen));
    m_listen = -1;
}

bool Peer::Accept(milliseconds timeout) {
    CloseConnection();
    if (m_listen < 0 || !WaitReadable(m_listen, timeout)) return false;
#if defined(_WIN32)
    SOCKET ws = ::accept(static_cast<SOCKET>(m_listen), nullptr, nullptr);
    if (ws == INVALID_SOCKET) return false;
    long long c = static_cast<long long>(ws);
#else
    long long c = static_cast<long long>(::accept(static_cast<int>(m_listen), nullptr, nullptr));
    if (c < 0) return false;
#endif
    int one = 1;
    ::setsockopt(static_cast<int>(c), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    m_conn = c;
    m_pending.clear();
    return true;
}

void Peer::CloseConnection() {
    if (m_conn >= 0) TT_CLOSE(static_cast<int>(m_conn));
    m_conn = -1;
}

bool Peer::Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
#if defined(_WIN32)
        int n = ::send(static_cast<SOCKET>(m_conn), bytes.data() + off, static_cast<int>(bytes.size() - off), 0);
#else
        ssize_t n = ::send(static_cast<int>(m_conn), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
#endif
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool Peer::WriteMessage(const std::string& text) {
    std::string out(tarnframe::EncodedSize(text.size()), '\0');
    tarnframe::EncodeMessage(text.data(), text.size(), &out[0]);
    return Write(out);
}

bool Peer::WriteBroadcast(const std::string& text) { return WriteMessage(BuildText(BCMSG_BROADCAST, {text})); }
bool Peer::WriteState(const std::string& word) { return WriteMessage(BuildText(BCMSG_STATE, {word})); }

bool Peer::Fill(milliseconds timeout) {
    if (m_conn < 0 || !WaitReadable(m_conn, timeout)) return false;
    char buf[65536];
    int n = static_cast<int>(::recv(static_cast<int>(m_conn), buf, sizeof buf, 0));
    if (n <= 0) return false;
    m_pending.append(buf, static_cast<size_t>(n));
    return true;
}

bool Peer::ReadBytes(size_t n, std::string* out, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (m_pending.size() < n) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !Fill(left)) return false;
    }
    *out = m_pending.substr(0, n);
    m_pending.erase(0, n);
    return true;
}

bool Peer::ReadMessage(std::string* out, milliseconds timeout) {
    // Fed whole frames only, so that no byte after the message leaves m_pending.
    tarnframe::MessageReader reader(tarnframe::kMaxMessageBytes);
    for (;;) {
        std::string header;
        if (!ReadBytes(2, &header, timeout)) return false;
        size_t len = (static_cast<unsigned char>(header[0]) << 8) | static_cast<unsigned char>(header[1]);
        std::string body;
        if (!ReadBytes(len, &body, timeout)) return false;
        reader.Feed(header.data(), header.size());
        reader.Feed(body.data(), body.size());
        auto r = reader.Next();
        if (r == tarnframe::MessageReader::kNeedMore) continue;
        if (r == tarnframe::MessageReader::kMessage) out->assign(reader.Message().GetString(), reader.Message().GetLength());
        else out->clear();  // an empty message or frame
        return r != tarnframe::MessageReader::kTooLong && r != tarnframe::MessageReader::kNoMemory;
    }
}

bool Peer::Silent(milliseconds within) {
    if (!m_pending.empty()) return false;
    return !Fill(within);
}

// ---- codec helpers ---------------------------------------------------------

Decoded Decode(const std::string& text) {
    Decoded d;
    CString s(text.c_str());
    CTarnMsgParser parser(s);
    std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
    if (!msg) return d;
    d.nType = msg->nType;
    const tarnmsg::Fields f = tarnmsg::FindCode(msg->nType)->fields(*msg);
    for (int i = 0; i < f.Count(); ++i) d.fields.emplace_back(f.At(i).GetString());
    return d;
}

std::string BuildText(int nType, const std::vector<std::string>& fields) {
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(nType);
    if (!info) return std::string();
    std::unique_ptr<tagBCMSG> msg(info->make());
    const tarnmsg::Fields f = info->fields(*msg);
    if (f.targets) {
        for (const auto& t : fields) f.targets->Add(t.c_str());
    } else {
        for (int i = 0; i < f.nTexts; ++i) *f.text[i] = i < static_cast<int>(fields.size()) ? fields[i].c_str() : "";
    }
    CTarnMsgBuilder builder(msg.get());
    CString text;
    if (!builder.bBuildMessage(text)) return std::string();
    return std::string(text.GetString(), static_cast<size_t>(text.GetLength()));
}

// ---- Customer --------------------------------------------------------------

void Customer::BroadcastReceived(CString& strText) {
    std::string text(strText.GetString(), static_cast<size_t>(strText.GetLength()));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(text);
    }
    m_cv.notify_all();
    if (onBroadcast) onBroadcast(text);
}

std::vector<std::string> Customer::Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t Customer::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

bool Customer::WaitFor(size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
}

// ---- TestClient, waiting ---------------------------------------------------

bool WaitUntil(const std::function<bool()>& cond, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

bool TestClient::WaitState(int n, milliseconds timeout) const {
    return WaitUntil([&] { return State() == n; }, timeout);
}

// ---- files and the search path ---------------------------------------------

TempDir::TempDir() {
#if defined(_WIN32)
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static int counter = 0;
    m_path = std::string(base) + "tarntest" + std::to_string(GetCurrentProcessId()) + "_" +
             std::to_string(++counter);
    _mkdir(m_path.c_str());
#else
    char tmpl[] = "/tmp/tarntest.XXXXXX";
    m_path = ::mkdtemp(tmpl);
#endif
}

TempDir::~TempDir() {
#if defined(_WIN32)
    std::string cmd = "rmdir /s /q \"" + m_path + "\"";
#else
    std::string cmd = "rm -rf '" + m_path + "'";
#endif
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
}

SearchPath::SearchPath(const std::string& dir, bool only) {
    const char* old = std::getenv("PATH");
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

void WriteFakeLauncher(const std::string& dir) {
#if defined(_WIN32)
    // CreateProcessA starts only programs, not scripts: copy the stand-in
    // launcher program that is built beside the test program.
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string exe(self, n);
    exe = exe.substr(0, exe.find_last_of('\\') + 1) + "tt_fake_jvhost61.exe";
    if (!CopyFileA(exe.c_str(), (dir + "\\jvhost61.exe").c_str(), FALSE))
        std::fprintf(stderr, "could not copy %s\n", exe.c_str());
#else
    std::string path = dir + "/jvhost61";
    std::ofstream f(path);
    f << "#!/bin/sh\necho \"$#:$*\" >> '" << dir << "/args.log'\nexit 0\n";
    f.close();
    ::chmod(path.c_str(), 0755);
#endif
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- LinkedTest ------------------------------------------------------------

void LinkedTest::SetUp() {
    TT_REQUIRE_LOOPBACK_HOST();
    Open();
}

void LinkedTest::TearDown() { client.reset(); }

void LinkedTest::Open() {
    client.reset(new TestClient(&customer, peer.Port()));
    ASSERT_EQ(client->State(), BOFF);
    ASSERT_TRUE(peer.Accept());
}

void LinkedTest::ReachState(int nState) {
    ASSERT_TRUE(peer.WriteState(BcStateWord(nState)));
    ASSERT_TRUE(client->WaitState(nState));
}

Decoded LinkedTest::Next() {
    std::string text;
    if (!peer.ReadMessage(&text)) return Decoded();
    return Decode(text);
}

}  // namespace tt
