// The host's requests and the sender.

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

void CTarnClient::Attach(CString& strFirst, CString& strSecond) {
    if (m_nState.load() == BINOP) return;
    tagBCATTACHMSG msg;
    msg.nType = BCMSG_ATTACH;
    msg.strFirst = strFirst;
    msg.strSecond = strSecond;
    BuildAndSend(&msg);
}

void CTarnClient::SetRepos(CString& strRepos) {
    if (m_nState.load() == BINOP) return;
    tagBCREPOSMSG msg;
    msg.nType = BCMSG_SETREPOS;
    msg.strRepos = strRepos;
    BuildAndSend(&msg);
}

void CTarnClient::SelectServer(CString& strServer) {
    if (m_nState.load() == BINOP) return;
    tagBCSERVERMSG msg;
    msg.nType = BCMSG_SELECTSERVER;
    msg.strServer = strServer;
    BuildAndSend(&msg);
}

void CTarnClient::AddTarget(CString& strTarget) {
    if (m_nState.load() == BINOP) return;
    tagBCADDTARGETMSG msg;
    msg.nType = BCMSG_ADDTARGET;
    msg.arrTargets.Add(strTarget.GetString());
    BuildAndSend(&msg);
}

void CTarnClient::DelTarget(CString& strTarget) {
    if (m_nState.load() == BINOP) return;
    tagBCDELTARGETMSG msg;
    msg.nType = BCMSG_DELTARGET;
    msg.arrTargets.Add(strTarget.GetString());
    BuildAndSend(&msg);
}

void CTarnClient::SetState(int nState) {
    int nCurrent = m_nState.load();
    if (nCurrent == BINOP || nCurrent == nState) return;
    tagBCSTATEMSG msg;
    msg.nType = BCMSG_STATE;
    const char* pszWord = BcStateWord(nState);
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
    if (nCurrent == BOFF || nCurrent == BINOP) return;
    tagBCNOTIFYMSG msg;
    if (bLocal) TARN_DIAG(Place::kSendingLocalNotify, "Sending Local Notify\n");
    else TARN_DIAG(Place::kSendingNotify, "Sending Notify\n");
    msg.nType = bLocal ? BCMSG_LOCALNOTIFY : BCMSG_NOTIFY;
    msg.strText = strText;
    BuildAndSend(&msg);
}

void CTarnClient::NotifyAll(CString& strText, int bLocal) {
    if (m_nState.load() == BINOP) return;
    tagBCNOTIFYMSG msg;
    if (bLocal) TARN_DIAG(Place::kSendingLocalNotifyAll, "Sending Local Notify All\n");
    else TARN_DIAG(Place::kSendingNotifyAll, "Sending Notify All\n");
    msg.nType = bLocal ? BCMSG_LOCALNOTIFYALL : BCMSG_NOTIFYALL;
    msg.strText = strText;
    BuildAndSend(&msg);
}

bool CTarnClient::bSendMessage(const char* pBytes, int nLength) {
    if (m_nState.load() == BINOP) return false;
    if (nLength < 0 || (pBytes == nullptr && nLength > 0)) return false;
    tarnframe::FrameSplitter splitter(pBytes, static_cast<std::size_t>(nLength));
    // One buffer, reused for every frame of the message.
    char* pBuffer = static_cast<char*>(plat::MemAlloc(splitter.BufferSize()));
    if (pBuffer == nullptr) {
        TARN_DIAG(Place::kSendNoMemory, "Send message FAILED - out of memory\n");
        return false;
    }
    bool bWhole = true;
    {
        // Requests may come from the host's threads and from the listener
        // thread (inside the host's callback) at once: the frames of one
        // message must leave together.
        std::lock_guard<std::mutex> lock(m_sendLock);
        while (bWhole && !splitter.Done()) {
            std::size_t nFrame = splitter.Next(pBuffer);
            int nSent = plat::send(m_socket, pBuffer, static_cast<int>(nFrame), 0);
            bWhole = nSent == static_cast<int>(nFrame);
        }
    }
    plat::MemFree(pBuffer);
    return bWhole;
}
