// The host's requests and the sender.

#include <cstring>
#include <mutex>

#include "diagnostics/Diag.h"
#include "platform/Platform.h"
#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

using Place = tarndiag::ClientPlace;

// The text and the builder are gone when this returns; the record goes
// with the request that made it.
void CTarnClient::BuildAndSend(tagBCMSG* pMsg) {
    CTarnMsgBuilder builder(pMsg);
    CString strText;
    if (builder.bBuildMessage(strText)) bSendMessage(strText.GetString(), strText.GetLength());
}

namespace {
// From this length on a notification's text is not copied into a record and
// a built text (fresh memory of that size costs more than the copies): the
// frames are cut from its head, the host's text where it is, and its end.
constexpr int kInPlaceFrom = 64 * 1024;
}  // namespace

void CTarnClient::SendNotification(int nType, CString& strText) {
    const int nLength = strText.GetLength();
    if (nLength < kInPlaceFrom) {
        tagBCNOTIFYMSG msg;
        msg.nType = nType;
        msg.strText = strText;
        BuildAndSend(&msg);
        return;
    }
    // What the builder refuses: a NUL would cut the text on receipt.
    if (std::memchr(strText.GetString(), '\0', static_cast<std::size_t>(nLength))) return;
    char head[tarnmsg::kOneFieldHeadMax];
    const char* const parts[] = {head, strText.GetString(), &tarnmsg::kMessageEnd};
    const std::size_t sizes[] = {tarnmsg::PutOneFieldHead(nType, static_cast<std::size_t>(nLength), head),
                                 static_cast<std::size_t>(nLength), 1};
    // The LServer ends the link of a sender past its bound: the message
    // would be lost and every later one with it.
    if (sizes[0] + sizes[1] + sizes[2] > tarnframe::kMaxMessageBytes) {
        TARN_DIAG(Place::kNotificationTooLong, "Notification too long - not sent\n");
        return;
    }
    bSendParts(parts, sizes, 3);
}

void CTarnClient::Attach(CString& strFirst, CString& strSecond) {
    if (m_nState.load() == BINOP) return Dropped();
    tagBCATTACHMSG msg;
    msg.nType = BCMSG_ATTACH;
    msg.strFirst = strFirst;
    msg.strSecond = strSecond;
    BuildAndSend(&msg);
}

void CTarnClient::SetRepos(CString& strRepos) {
    if (m_nState.load() == BINOP) return Dropped();
    Record(BCMSG_SETREPOS, strRepos);
    tagBCREPOSMSG msg;
    msg.nType = BCMSG_SETREPOS;
    msg.strRepos = strRepos;
    BuildAndSend(&msg);
}

void CTarnClient::SelectServer(CString& strServer) {
    if (m_nState.load() == BINOP) return Dropped();
    Record(BCMSG_SELECTSERVER, strServer);
    tagBCSERVERMSG msg;
    msg.nType = BCMSG_SELECTSERVER;
    msg.strServer = strServer;
    BuildAndSend(&msg);
}

void CTarnClient::AddTarget(CString& strTarget) {
    if (m_nState.load() == BINOP) return Dropped();
    Record(BCMSG_ADDTARGET, strTarget);
    tagBCADDTARGETMSG msg;
    msg.nType = BCMSG_ADDTARGET;
    msg.arrTargets.Add(strTarget.GetString());
    BuildAndSend(&msg);
}

void CTarnClient::DelTarget(CString& strTarget) {
    if (m_nState.load() == BINOP) return Dropped();
    Record(BCMSG_DELTARGET, strTarget);
    tagBCDELTARGETMSG msg;
    msg.nType = BCMSG_DELTARGET;
    msg.arrTargets.Add(strTarget.GetString());
    BuildAndSend(&msg);
}

void CTarnClient::SetState(int nState) {
    int nCurrent = m_nState.load();
    if (nCurrent == BINOP) return Dropped();
    const char* pszWord = BcStateWord(nState);
    if (pszWord != nullptr) {
        // What a reconnection asks for again, also when nothing is sent now.
        std::lock_guard<std::mutex> lock(m_setupLock);
        m_nAskedState = nState;
    }
    if (nCurrent == nState) return;
    tagBCSTATEMSG msg;
    msg.nType = BCMSG_STATE;
    if (pszWord == nullptr) return;  // BINOP and unknown values have no word
    msg.strState = pszWord;
    unsigned nEpoch = StateEpoch();
    BuildAndSend(&msg);
    // Recorded whatever the build or the send did; never over an ended
    // link, nor over the LServer's answer if that came first.
    StoreOwnState(nState, nEpoch);
}

void CTarnClient::Notify(CString& strText, int bLocal) {
    int nCurrent = m_nState.load();
    if (nCurrent == BINOP) return Dropped();
    if (nCurrent == BOFF) return;
    if (bLocal) TARN_DIAG(Place::kSendingLocalNotify, "Sending Local Notify\n");
    else TARN_DIAG(Place::kSendingNotify, "Sending Notify\n");
    SendNotification(bLocal ? BCMSG_LOCALNOTIFY : BCMSG_NOTIFY, strText);
}

void CTarnClient::NotifyAll(CString& strText, int bLocal) {
    if (m_nState.load() == BINOP) return Dropped();
    if (bLocal) TARN_DIAG(Place::kSendingLocalNotifyAll, "Sending Local Notify All\n");
    else TARN_DIAG(Place::kSendingNotifyAll, "Sending Notify All\n");
    SendNotification(bLocal ? BCMSG_LOCALNOTIFYALL : BCMSG_NOTIFYALL, strText);
}

namespace {
// Frames per gathered send: about 1.9 MB, so that a long message takes few
// system calls, and no more pieces than one sendmsg takes.
constexpr std::size_t kFramesPerSend = 64;
// Sends that take nothing, in a row, before the message is given up: a
// blocking socket that takes nothing and reports no error is broken.
constexpr int kIdleSendsMax = 3;

// A blocking send may take less than it was given without an error (a
// signal arriving part way, on POSIX): the rest goes in further calls from
// where it stopped, so that the wire carries the message exactly. Only a
// call that reports an error, or sends that take nothing, end it.
bool SendAll(plat::SOCKET s, plat::WSABUF* pTable, std::size_t nPieces, std::size_t nBytes) {
    std::size_t nFirst = 0;  // the first piece not yet wholly sent
    int nIdle = 0;
    while (nBytes > 0) {
        plat::DWORD nSent = 0;
        if (plat::WSASend(s, pTable + nFirst, static_cast<plat::DWORD>(nPieces - nFirst), &nSent, 0, nullptr,
                          nullptr) != 0)
            return false;
        std::size_t nDone = nSent < nBytes ? nSent : nBytes;
        if (nDone == 0) {
            if (++nIdle == kIdleSendsMax) return false;
            continue;
        }
        nIdle = 0;
        nBytes -= nDone;
        while (nFirst < nPieces && nDone >= pTable[nFirst].len) nDone -= pTable[nFirst++].len;
        if (nDone > 0) {
            pTable[nFirst].buf += nDone;
            pTable[nFirst].len -= static_cast<unsigned long>(nDone);
        }
    }
    return true;
}
}  // namespace

bool CTarnClient::bSendMessage(const char* pBytes, int nLength) {
    if (nLength < 0 || (pBytes == nullptr && nLength > 0)) return false;
    const std::size_t nSize = static_cast<std::size_t>(nLength);
    return bSendParts(&pBytes, &nSize, 1);
}

bool CTarnClient::bSendParts(const char* const* ppParts, const std::size_t* pSizes, std::size_t nParts) {
    if (m_nState.load() == BINOP && !bResendingHere()) return false;
    // The frames go out straight from the message's parts, many per send:
    // header, text and marker as separate pieces, nothing copied.
    tarnframe::FramePieces::Piece parts[tarnframe::FramePieces::kMaxParts];
    for (std::size_t i = 0; i < nParts && i < tarnframe::FramePieces::kMaxParts; ++i) parts[i] = {ppParts[i], pSizes[i]};
    tarnframe::FramePieces frames(parts, nParts < tarnframe::FramePieces::kMaxParts ? nParts : tarnframe::FramePieces::kMaxParts);
    const std::size_t nBatch = frames.Frames() < kFramesPerSend ? frames.Frames() : kFramesPerSend;
    const std::size_t nMaxPieces = nBatch * tarnframe::FramePieces::kPiecesPerFrame;
    // One table of pieces, reused for every send of the message.
    auto* pTable = static_cast<plat::WSABUF*>(plat::MemAlloc(nMaxPieces * sizeof(plat::WSABUF)));
    if (pTable == nullptr) {
        TARN_DIAG(Place::kSendNoMemory, "Send message FAILED - out of memory\n");
        return false;
    }
    tarnframe::FramePieces::Piece pieces[kFramesPerSend * tarnframe::FramePieces::kPiecesPerFrame];
    bool bWhole = true;
    {
        // Requests may come from the host's threads and from the listener
        // thread (inside the host's callback) at once: the frames of one
        // message must leave together.
        std::lock_guard<std::mutex> lock(m_sendLock);
        while (bWhole && !frames.Done()) {
            std::size_t nBytes = 0;
            const std::size_t nPieces = frames.Next(pieces, nBatch, &nBytes);
            for (std::size_t i = 0; i < nPieces; ++i) {
                pTable[i].buf = const_cast<char*>(pieces[i].p);  // the call only reads them
                pTable[i].len = static_cast<unsigned long>(pieces[i].n);
            }
            bWhole = SendAll(m_socket, pTable, nPieces, nBytes);
        }
    }
    plat::MemFree(pTable);
    return bWhole;
}
