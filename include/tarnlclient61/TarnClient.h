// The client of the broadcast service, as a host application uses it.
//
//   class Host : public CTarnClientCustomer {
//       void BroadcastReceived(CString& strText) override { ... }
//   };
//   Host host;
//   CTarnClient client(&host, 7061);   // connects, launching the LServer
//   CString repos("myrepos"), text("hello");
//   client.SetRepos(repos);
//   client.SetState(BLOCAL);
//   client.NotifyAll(text, 0);
//
// Requests return nothing and wait for no answer. A missing or lost
// connection shows only as the state BINOP, in which every request is
// dropped; the diagnostics lines (peldg61) say what happened.
#ifndef TARNLCLIENT61_TARNCLIENT_H
#define TARNLCLIENT61_TARNCLIENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tarnlclient61/TarnClientExport.h"
#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"  // the client states BNET, BLOCAL, BOFF, BINOP

class CTarnServerListener;

// The host's callback object.
class TARNLCLIENT_API CTarnClientCustomer {
public:
    // One call per broadcast, on the client's listener thread, one at a
    // time. strText is valid during the call only. Requests may be made
    // from here; destroying the client from here ends its link without
    // waiting.
    virtual void BroadcastReceived(CString& strText) = 0;
    virtual ~CTarnClientCustomer();
};

class TARNLCLIENT_API CTarnClient {
public:
    // pCustomer must outlive the client. Only the low 16 bits of nPort
    // count. Always yields an object; without a connection it is BINOP.
    CTarnClient(CTarnClientCustomer* pCustomer, int nPort);
    // Closes the connection and ends the listener thread; waits at most
    // about five seconds for a callback that is still running.
    virtual ~CTarnClient();
    CTarnClient(const CTarnClient&) = delete;
    CTarnClient& operator=(const CTarnClient&) = delete;

    void Attach(CString& strFirst, CString& strSecond);
    void SetRepos(CString& strRepos);
    void SelectServer(CString& strServer);
    void AddTarget(CString& strTarget);
    void DelTarget(CString& strTarget);
    // nState BNET, BLOCAL or BOFF; recorded at once.
    void SetState(int nState);
    // Does nothing: the connection lasts until the destructor.
    void Disconnect();
    // Refused in BOFF as well as in BINOP.
    void Notify(CString& strText, int bLocal);
    void NotifyAll(CString& strText, int bLocal);

    // The state now: BNET, BLOCAL, BOFF or BINOP. Any thread, any time.
    int GetState() const;

protected:
    bool bConnectToLServer(int nPort);
    bool bRunLServer();
    void DisconnectFromLServer();
    bool bSendMessage(const char* pBytes, int nLength);
    void MessageReceived(const char* pszText, int nLength);
    void MsgStateChanged(void* pMsg);
    void MsgBroadcast(void* pMsg);

    friend class CTarnServerListener;

    std::atomic<int> m_nState;
    std::uintptr_t m_socket;  // the platform layer's SOCKET
    bool m_bConnected;
    CTarnServerListener* m_pListener;
    CTarnClientCustomer* m_pCustomer;

private:
    // Not exported: a host has only the operations above.
    // After connecting: false (with its line) when the LServer that
    // answered belongs to another user.
    TARNLCLIENT_LOCAL bool bLServerIsOurs();

    // Has the record's text built and hands it to the sender.
    TARNLCLIENT_LOCAL void BuildAndSend(tagBCMSG* pMsg);
    // Notify and NotifyAll after their checks: the record, built and sent;
    // a long text goes out from where it is, inside the message's frames.
    TARNLCLIENT_LOCAL void SendNotification(int nType, CString& strText);
    // bSendMessage's work on a message given in parts (at most three).
    TARNLCLIENT_LOCAL bool bSendParts(const char* const* ppParts, const std::size_t* pSizes, std::size_t nParts);
    // MessageReceived's work on a text the listener holds: parsed where it
    // is, a broadcast's text built in pSpare's storage and handed back
    // there after the callback, so that long messages need no fresh memory.
    TARNLCLIENT_LOCAL void DispatchMessage(CString& strText, CString* pSpare);
    // The work after the parse; pMsg (null: the text did not parse) is
    // the caller's, a broadcast's text goes back to pSpare's storage.
    TARNLCLIENT_LOCAL void DispatchRecord(tagBCMSG* pMsg, CString* pSpare);

    // The writers of m_nState. Once the end of the link has set BINOP,
    // nothing leads out of it; a state the LServer sent wins over the
    // client's own store of a state decided before it arrived.
    TARNLCLIENT_LOCAL void StoreInboundState(int nState);
    // The count of inbound states so far, read before deciding a state.
    TARNLCLIENT_LOCAL unsigned StateEpoch();
    // Stores the client's own state unless an inbound one came since epoch.
    TARNLCLIENT_LOCAL void StoreOwnState(int nState, unsigned nEpoch);
    // Sets BINOP for good.
    TARNLCLIENT_LOCAL void StoreLinkDown();

    std::mutex m_stateLock;        // orders the writers of m_nState
    bool m_bLinkDown = false;      // under m_stateLock
    unsigned m_nInboundStates = 0; // under m_stateLock
    std::mutex m_sendLock;    // keeps the frames of one message together
    int m_nPort = 0;          // the constructor's, for the launch
};

#endif
