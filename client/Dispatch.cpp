// Messages from the LServer: parsed, then handed to the host or applied.
#include <memory>

#include "diagnostics/Diag.h"
#include "listener/TarnServerListener.h"
#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/TarnMsg.h"

using Place = tarndiag::ClientPlace;

// The length serves only to detect an empty message. The text is copied up to its first NUL, so
// pszText must be NUL-terminated.
void CTarnClient::MessageReceived(const char* pszText, int nLength) {
    if (pszText == nullptr || nLength == 0) {
        TARN_DIAG(Place::kEmptyMessage, "WARNING! Received null or empty message from LServer\n");
        return;
    }
    CString strText(pszText);
    DispatchMessage(strText, nullptr);
}

// The record belongs to this call and is freed on return. pSpare may be null; otherwise the parser
// gets it first, and a broadcast leaves its text there afterwards.
void CTarnClient::DispatchMessage(CString& strText, CString* pSpare) {
    CTarnMsgParser parser(strText);
    std::unique_ptr<tagBCMSG> pMsg(parser.lpParseMsg(pSpare));
    DispatchRecord(pMsg.get(), pSpare);
}

void CTarnClient::DispatchRecord(tagBCMSG* pMsg, CString* pSpare) {
    if (!pMsg) {
        TARN_DIAG(Place::kParseFailed, "ERROR Parser failed to parse message\n");
        return;
    }
    switch (pMsg->nType) {
    case BCMSG_BROADCAST:
        TARN_DIAG(Place::kBroadcast, "Received Broadcast\n");
        MsgBroadcast(pMsg);
        // Only after the callback, which works on this same string and may have changed it. The
        // move leaves the record without its text, so nothing may read it from here on.
        if (pSpare) *pSpare = std::move(static_cast<tagBCNOTIFYMSG*>(pMsg)->strText);
        break;
    case BCMSG_STATE:
        TARN_DIAG(Place::kStateChange, "Received State Change\n");
        MsgStateChanged(pMsg);
        break;
    default:
        break;  // no other code concerns the client
    }
}

void CTarnClient::MsgBroadcast(void* pMsg) {
    // The parser makes a broadcast with the text as its first field.
    tagBCNOTIFYMSG* pBroadcast = static_cast<tagBCNOTIFYMSG*>(static_cast<tagBCMSG*>(pMsg));
    if (m_pCustomer == nullptr) {
        TARN_DIAG(Place::kNoCustomer, "WARNING! No customer to receive the broadcast - dropped\n");
        return;
    }
    // Enter and Leave must stay paired around the call, with no use of a member after it.
    CTarnServerListener::EnterHostCode();
    m_pCustomer->BroadcastReceived(pBroadcast->strText);
    // The host may have destroyed this client from inside its callback.
    CTarnServerListener::LeaveHostCode();
}

void CTarnClient::MsgStateChanged(void* pMsg) {
    // The pointer must go back through tagBCMSG, the type it had before it became void. The cast
    // relies on nType having been checked by DispatchRecord.
    const CString& strState = static_cast<tagBCSTATEMSG*>(static_cast<tagBCMSG*>(pMsg))->strState;
    // A word that matches none of the three leaves the state alone. StoreInboundState also ignores
    // the new state once the link is down.
    if (strState == BcStateWord(BNET)) {
        TARN_DIAG(Place::kStateBNET, "State Changed to BNET\n");
        StoreInboundState(BNET);
    } else if (strState == BcStateWord(BLOCAL)) {
        TARN_DIAG(Place::kStateBLOCAL, "State Changed to BLOCAL\n");
        StoreInboundState(BLOCAL);
    } else if (strState == BcStateWord(BOFF)) {
        TARN_DIAG(Place::kStateBOFF, "State Changed to BOFF\n");
        StoreInboundState(BOFF);
    }
}
