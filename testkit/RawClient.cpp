/*
 * Turns tagBCMSG records into text with CTarnMsgBuilder and sends that text as frames through the
 * Stream base; incoming text takes the reverse path through ReadMessage and CTarnMsgParser. The
 * record helpers all end in Send, so a failed build or write surfaces as an exception, while Next
 * reports a failed read by a null pointer.
 */
#include "testkit/RawClient.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Sock.h"
#include "tarnmsg61/CString.h"
#include "tarnmsg61/TarnMsg.h"

namespace tk {

RawClient::RawClient(int port) {
    long long fd = sock::Tcp();
    sockaddr_in a = sock::Endpoint(LoopbackAddress(), port);
    if (fd < 0 || ::connect(sock::N(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Copied first, because closing the descriptor may overwrite errno.
        const int e = errno;
        // Not adopted yet, so the base's destructor would not close it.
        if (fd >= 0) sock::Close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
    Adopt(fd);
}

void RawClient::SendBytes(const std::string& bytes) {
    if (!Write(bytes)) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
}

void RawClient::SendText(const std::string& text) {
    if (!WriteMessage(text)) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
}

void RawClient::Send(tagBCMSG& msg) {
    CTarnMsgBuilder builder(&msg);
    CString text;
    if (!builder.bBuildMessage(text)) throw std::runtime_error("cannot build a message");
    // The explicit length keeps a zero byte inside the text from cutting it short.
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

std::unique_ptr<tagBCMSG> RawClient::Next(Ms bound) {
    std::string text;
    if (!ReadMessage(&text, bound)) return nullptr;
    CString s(text.data(), static_cast<int>(text.size()));
    CTarnMsgParser parser(s);
    return std::unique_ptr<tagBCMSG>(parser.lpParseMsg());
}

// Gathers broadcasts until the first state message; records of other types read on the way are
// dropped.
std::vector<std::string> RawClient::Sync(const char* state) {
    State("BNET");
    std::vector<std::string> got;
    for (;;) {
        // The default bound starts anew for each message, so it does not limit the whole loop.
        auto m = Next();
        if (!m) throw std::runtime_error("no answer to a state request");
        if (m->nType == BCMSG_STATE) break;
        if (m->nType == BCMSG_BROADCAST) {
            const CString& t = static_cast<tagBCNOTIFYMSG*>(m.get())->strText;
            got.emplace_back(t.GetString(), static_cast<size_t>(t.GetLength()));
        }
    }
    // Sent without waiting: an answer to this second request stays in the stream for a later read.
    if (std::strcmp(state, "BNET") != 0) State(state);
    return got;
}

}  // namespace tk
