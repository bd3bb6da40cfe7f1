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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

// Why the state changed, as a state observer is told (see below).
enum {
    TARN_REASON_LSERVER = 1,           // the LServer sent the state (each time, also one the client has)
    TARN_REASON_HOST = 2,              // the host's own SetState
    // The link ended (the state is BINOP):
    TARN_REASON_CLOSED = 3,            // the LServer closed it
    TARN_REASON_RECV_FAILED = 4,       // a receive failed
    TARN_REASON_TOO_LONG = 5,          // the LServer sent a message longer than the bound
    TARN_REASON_ERROR = 6,             // an error in the host's callback, or memory ran out
    TARN_REASON_DESTROYED = 7,         // the client is being destroyed
    // Reconnection (SetReconnect):
    TARN_REASON_RECONNECTING = 8,      // an attempt begins (BINOP)
    TARN_REASON_RECONNECT_FAILED = 9,  // it failed; the next after a pause (BINOP)
    TARN_REASON_RECONNECTED = 10,      // linked again and set up again: the state last asked for, else BOFF
    TARN_REASON_DROPPED = 11           // a request made while away was dropped (BINOP, no change)
};

// The host's state observer, optional. One call per change of the state
// and per state the LServer sends (and per reconnection step and dropped
// request while reconnecting), in
// the order of the changes, never two at once and never nested: the
// LServer's states, the end of the link and reconnection on the listener
// thread; the host's own SetState on the thread that calls it, before
// SetState returns; the destruction on the destructor's thread (while an
// earlier report is still being delivered, each goes on the thread that
// delivers it). Requests and GetState may be made from here (changes they
// make are reported after this call returns), and on the listener thread
// the client may be destroyed from here (not reported). Keep it short:
// the thread that delivers waits for it.
class TARNLCLIENT_API CTarnStateObserver {
public:
    virtual void StateChanged(int nState, int nReason) = 0;
    virtual ~CTarnStateObserver();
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
    // Registers the observer (null: none), which must outlive the client.
    // Any thread.
    void SetStateObserver(CTarnStateObserver* pObserver);
    // Off by default (also turned on by TARN_RECONNECT=1 in the
    // environment): after the link ends for any reason but destruction the
    // client connects again in the background, with pauses growing from
    // 1 s to 30 s, launching the LServer as at construction, and sends its
    // repository, server, targets and the state it last asked for again.
    // Requests made meanwhile are dropped as in BINOP.
    void SetReconnect(bool bOn);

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
    // Sets BINOP for good (unless reconnection opens the link again), for
    // nReason (one of the link's TARN_REASON_ values).
    TARNLCLIENT_LOCAL void StoreLinkDown(int nReason = TARN_REASON_DESTROYED);
    // Queues a report for the observer, if any; the caller holds m_stateLock.
    TARNLCLIENT_LOCAL void QueueChange(int nState, int nReason);
    // Queues a report that goes with no store.
    TARNLCLIENT_LOCAL void Report(int nState, int nReason);
    // Delivers the queued reports unless another call is delivering them
    // (on another thread, or further up this one's stack); no lock held.
    TARNLCLIENT_LOCAL void Deliver();
    // A request dropped for the state: the observer hears of it while the
    // client reconnects.
    TARNLCLIENT_LOCAL void Dropped();

    // Reconnection, on the listener thread once its link has ended for
    // nReason: false when the thread is to end (no reconnection, or the
    // client is being destroyed); true once linked and set up again.
    TARNLCLIENT_LOCAL bool bRelink(int nReason);
    // One attempt: connect, else launch and retry as at construction.
    TARNLCLIENT_LOCAL bool bRelinkOnce();
    // Sends the recorded setup again and stores the state.
    TARNLCLIENT_LOCAL void Resend();
    // A pause that the destructor cuts short; false when it did.
    TARNLCLIENT_LOCAL bool bPause(int nMilliseconds);
    // True on the listener thread while Resend sends: its sends pass BINOP.
    TARNLCLIENT_LOCAL static bool bResendingHere();
    // The host's setup as it asked for it, for Resend.
    TARNLCLIENT_LOCAL void Record(int nType, const CString& strValue);

    std::mutex m_stateLock;        // orders the writers of m_nState
    bool m_bLinkDown = false;      // under m_stateLock
    unsigned m_nInboundStates = 0; // under m_stateLock
    std::mutex m_sendLock;    // keeps the frames of one message together
    int m_nPort = 0;          // the constructor's, for the launch

    // Observer calls, in the order of the stores: each is queued with its
    // store (under m_stateLock) and delivered by one thread at a time with
    // no lock held, so the observer may make requests or destroy the client.
    struct Change {
        int nState, nReason;
    };
    static constexpr int kChangesMax = 64;  // beyond this the observer is stuck: later ones are dropped
    Change m_changes[kChangesMax];          // a ring, under m_stateLock
    int m_nChangeFirst = 0, m_nChanges = 0; // under m_stateLock
    bool m_bDelivering = false;             // under m_stateLock
    std::atomic<CTarnStateObserver*> m_pObserver{nullptr};
    std::atomic<bool> m_bReconnect{false};
    std::atomic<bool> m_bAway{false};  // the link ended, reconnection runs

    // The socket's owners: the destructor and reconnection (the listener
    // thread) change m_socket and m_bConnected under this, which also
    // orders the destructor's flag and its wake-up.
    std::mutex m_linkLock;
    std::condition_variable m_linkWake;
    bool m_bDestroying = false;  // under m_linkLock

    // The setup reconnection sends again, as the host last asked for it.
    std::mutex m_setupLock;
    std::string m_strRepos, m_strServer;
    bool m_bHaveRepos = false, m_bHaveServer = false;  // asked for at all
    std::vector<std::string> m_targets;
    int m_nAskedState = BOFF;
};

#endif
