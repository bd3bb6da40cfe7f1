#include "listener/TarnServerListener.h"

#include <algorithm>
#include <memory>
#include <thread>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "diagnostics/Diag.h"
#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/TarnMsg.h"

using Place = tarndiag::ListenerPlace;

namespace {

// Unwinds a listener thread whose listener is gone.
struct ListenerAbandoned {};

// Set on a listener thread whose client was destroyed from its own callback.
thread_local bool t_bAbandoned = false;
// The listener whose thread this is (null on other threads).
thread_local CTarnServerListener* t_pListener = nullptr;

bool Abandoned() { return t_bAbandoned || plat::ThreadStopRequested(); }

// The poll before a blocking receive. Only waits shorter than kPollBelow
// are worth it: the thread then stays on its core for kPollFloor plus
// kPollFactor times the recent wait, never longer than kPollCap, and
// blocks as before when nothing came. A wait counts at most kWaitCeiling,
// so that one long silence turns polling off at once and some seven short
// waits turn it on again.
constexpr std::int64_t kPollBelowNs = 200 * 1000;
constexpr std::int64_t kPollCapNs = 200 * 1000;
constexpr std::int64_t kPollFloorNs = 20 * 1000;
constexpr std::int64_t kPollFactor = 4;
constexpr std::int64_t kWaitCeilingNs = 1000 * 1000;

// Listeners polling at once, in the whole process. Each takes a core while
// it polls; more of them than about half the cores would take the CPU
// from the threads that produce their input (the LServer, the host).
std::atomic<int> g_nPolling{0};

int MaxPolling() {
    static const int nMax = static_cast<int>(plat::UsableProcessors() / 2);
    return nMax;
}

class PollSlot {
public:
    PollSlot() : m_bTaken(g_nPolling.fetch_add(1, std::memory_order_relaxed) < MaxPolling()) {
        if (!m_bTaken) g_nPolling.fetch_sub(1, std::memory_order_relaxed);
    }
    ~PollSlot() {
        if (m_bTaken) g_nPolling.fetch_sub(1, std::memory_order_relaxed);
    }
    PollSlot(const PollSlot&) = delete;
    PollSlot& operator=(const PollSlot&) = delete;
    explicit operator bool() const { return m_bTaken; }

private:
    const bool m_bTaken;
};

#if TARN_DEVTRACE_ON
void TraceFrameHeader(void*, std::size_t nLength) {
    TARN_DEVTRACE("\nListen - got len[1]= %d\n", static_cast<int>(nLength >> 8));
    TARN_DEVTRACE("\nListen - got len[0]= %d\n", static_cast<int>(nLength & 0xFF));
    TARN_DEVTRACE("\nListen - length= %d\nReading....\n", static_cast<int>(nLength));
}
#endif

}  // namespace

void CTarnServerListener::LeaveIfAbandoned() {
    if (Abandoned()) throw ListenerAbandoned();
}

void CTarnServerListener::EnterHostCode() {
    if (t_pListener != nullptr) t_pListener->m_bInHostCode.store(true);
}

void CTarnServerListener::LeaveHostCode() {
    LeaveIfAbandoned();  // before touching the listener, which may be gone
    if (t_pListener != nullptr) t_pListener->m_bInHostCode.store(false);
}

CTarnServerListener::CTarnServerListener(CTarnClient* pClient)
    : m_pClient(pClient), m_hThread(nullptr), m_dwThreadId(0), m_hThreadOwned(nullptr),
      m_nRecentWaitNs(kWaitCeilingNs) {
    TARN_DIAG(Place::kStarting, "Listener starting up...\n");
    unsigned nEpoch = m_pClient->StateEpoch();
    plat::HANDLE h = plat::CreateThread(nullptr, 0, ListenerThread, this, plat::CREATE_SUSPENDED,
                                        &m_dwThreadId);
    m_hThread.store(h);
    m_hThreadOwned = h;
    if (h == nullptr) {
        TARN_DIAG(Place::kCreateFailed, "FAILED to create listener thread\n");
        return;
    }
    if (plat::ResumeThread(h) == static_cast<plat::DWORD>(-1)) {
        TARN_DIAG(Place::kResumeFailed, "FAILED to start listener thread\n");
        return;
    }
    // A thread that has already ended keeps the client BINOP, and a state
    // the LServer has already sent stays.
    m_pClient->StoreOwnState(BOFF, nEpoch);
}

CTarnServerListener::~CTarnServerListener() {
    TARN_DIAG(Place::kDestructor, "Listener destructor\n");
    TARN_DIAG(Place::kWaiting, "Waiting for Listener thread to terminate\n");
    if (m_hThreadOwned != nullptr && plat::GetCurrentThreadId() == m_dwThreadId) {
        // Destroyed from the host's callback, on the listener thread itself:
        // waiting would wait for ourselves. The thread unwinds as soon as the
        // callback returns.
        TARN_DIAG(Place::kOwnThread, "Listener destroyed on its own thread - not waiting\n");
        t_bAbandoned = true;
        plat::CloseHandle(m_hThreadOwned);
        TARN_DIAG(Place::kOwnThreadComplete, "Listener destructor complete\n");
        return;
    }
    // The socket has just been closed: a thread in the library's own code
    // (a receive) ends within moments, so wait for that before polling, long
    // enough for a loaded machine; one in the host's callback gets the time
    // a short callback takes.
    if (m_hThread.load() != nullptr && m_hThreadOwned != nullptr)
        plat::WaitForSingleObject(m_hThreadOwned, m_bInHostCode.load() ? 100 : 1000);
    int nCount = 50;
    while (m_hThread.load() != nullptr) {
        TARN_DIAG(Place::kPoll, ".\n");
        plat::Sleep(100);
        if (--nCount == 0) {
            TARN_DIAG(Place::kTimedOut, "Thread timed out\n");
            break;
        }
    }
    if (m_hThread.load() != nullptr) {
        TARN_DIAG(Place::kForcing, "Forcing TerminateThread\n");
        plat::TerminateThread(m_hThread.load(), 0);
    } else if (m_hThreadOwned != nullptr) {
        // Past its last touch of the listener the thread only ends; wait for
        // that, so no code of ours runs on it once we return.
        plat::WaitForSingleObject(m_hThreadOwned, plat::INFINITE);
    }
    if (m_hThreadOwned != nullptr) plat::CloseHandle(m_hThreadOwned);
    TARN_DIAG(Place::kDestructorComplete, "Listener destructor complete\n");
}

plat::DWORD TARN_THREADAPI CTarnServerListener::ListenerThread(void* pParam) {
    CTarnServerListener* pThis = static_cast<CTarnServerListener*>(pParam);
    t_pListener = pThis;
    try {
        pThis->Listen();
    } catch (const ListenerAbandoned&) {
        plat::ExitThread(0);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // a thread cancelled inside the host's code must go on unwinding
#endif
    } catch (...) {
        // An error from the host's callback or memory running out: the link
        // ends as a lost connection does, and the host's process goes on.
        if (!Abandoned()) {
            TARN_DIAG(Place::kStoppedByError, "ERROR listener thread stopped by an error - going BINOP\n");
            pThis->m_pClient->StoreLinkDown(TARN_REASON_ERROR);
            pThis->m_hThread.store(nullptr);
        }
        plat::ExitThread(0);
    }
    TARN_DEVTRACE("Listener thread closing down. Bye\n");
    plat::ExitThread(0);
}

void CTarnServerListener::Listen() {
    for (;;) {
        int nReason;
        try {
            nReason = ListenLink();
        } catch (const ListenerAbandoned&) {
            throw;
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;  // a thread cancelled inside the host's code must go on unwinding
#endif
        } catch (...) {
            // An error from the host's callback or memory running out: the
            // link ends as a lost connection does, and the host's process
            // goes on.
            if (Abandoned()) throw ListenerAbandoned();
            m_bInHostCode.store(false);
            TARN_DIAG(Place::kStoppedByError, "ERROR listener thread stopped by an error - going BINOP\n");
            nReason = TARN_REASON_ERROR;
        }
        TARN_DEVTRACE("Listener thread closing down. Disconnecting from LServer\n");
        // Reconnection, when the host asked for it, runs here.
        // An ended link's long spare is not kept for a link that may never come.
        if (m_strSpare.GetAllocLength() > kShortSpareBytes) {
            m_strSpare.Empty();
            m_strSpare.FreeExtra();
        }
        if (!m_pClient->bRelink(nReason)) break;
        m_bLastReadFull = false;
        m_bPollWorks = true;
        m_nRecentWaitNs = kWaitCeilingNs;
    }
    // Last touch of the listener and the client.
    m_hThread.store(nullptr);
}

int CTarnServerListener::ListenLink() {
    // A reader of the link's own: its errors are sticky.
    tarnframe::MessageReader reader(tarnframe::kMaxMessageBytes,
                                    tarnframe::MessageReader::Memory{plat::MemAlloc, plat::MemFree, nullptr});
    // The same path with the developer trace on or off: the sanitizer
    // builds, which have it on, must run the long broadcasts' diversion.
    reader.OnFrame(OnFrame, this);
#if TARN_DEVTRACE_ON
    reader.OnFrameHeader(TraceFrameHeader, nullptr);
#endif
    // Valid until this returns; nothing else uses it (an unwinding thread
    // must not touch the listener, so it is not cleared).
    m_pReader = &reader;
    m_bPeeked = false;
    m_nBackEnd = 0;
    for (;;) {
        const tarnframe::MessageReader::Result r = ReadMessage();
        if (r == tarnframe::MessageReader::kTooLong) {
            TARN_DIAG(Place::kTooLong, "Message from LServer too long - going BINOP\n");
            return TARN_REASON_TOO_LONG;
        }
        if (r == tarnframe::MessageReader::kNoMemory) {
            TARN_DEVTRACE("ERROR listener out of memory\n");
            return TARN_REASON_ERROR;
        }
        // A closed or failed connection, a frame of length 0 and an empty
        // message all end the link.
        if (r == tarnframe::MessageReader::kNeedMore) return m_nEndReason;
        if (r != tarnframe::MessageReader::kMessage) {
            if (r == tarnframe::MessageReader::kEmptyFrame) TARN_DEVTRACE("NServer has CLOSED the connection. Bye.\n");
            return TARN_REASON_CLOSED;
        }
#if TARN_DEVTRACE_ON
        {
            // A diverted broadcast's text goes on in the spare storage.
            CString strWhole = m_pReader->Message();
            if (m_pReader->Diverted()) strWhole += m_strSpare;
            CString strTrace;
            strTrace.Format("\nListen - got message %s\nPassing to client...\n", strWhole.GetString());
            for (int nOffset = 0;; nOffset += 500) {
                CString strSlice = strTrace.Mid(nOffset, 500);
                if (strSlice.IsEmpty()) break;
                TARN_DEVTRACE_TEXT(strSlice.GetString());
            }
        }
#endif
        Dispatch();
    }
}

void CTarnServerListener::OnFrame(void* pSelf, const char*, std::size_t, bool bMore) {
    CTarnServerListener* pThis = static_cast<CTarnServerListener*>(pSelf);
    if (!bMore || pThis->m_bPeeked) return;
    pThis->m_bPeeked = true;
    const CString& strGathered = pThis->m_pReader->Message();
    const std::size_t nHave = static_cast<std::size_t>(strGathered.GetLength());
    int nCode = 0;
    std::size_t nCodeAt = 0, nTotal = 0, nFieldAt = 0;
    if (!tarnmsg::PeekOneField(strGathered.GetString(), nHave, &nCode, &nCodeAt, &nTotal, &nFieldAt) ||
        nCode != BCMSG_BROADCAST || nTotal <= nHave || nTotal > pThis->m_pReader->Max())
        return;
    pThis->m_nFieldLen = nTotal - nFieldAt - 1;
    pThis->m_pReader->DivertRest(nFieldAt, &pThis->m_strSpare, nTotal - nFieldAt);
    pThis->m_nBackedTo = 0;
    pThis->m_nBackEnd = nTotal - nFieldAt;
}

void CTarnServerListener::BackAhead() {
    const std::size_t nAt = std::max(m_nBackedTo, static_cast<std::size_t>(m_strSpare.GetLength()));
    if (nAt >= m_nBackEnd || static_cast<std::size_t>(m_strSpare.GetAllocLength()) < m_nBackEnd) {
        m_nBackEnd = 0;
        return;
    }
    m_nBackedTo = tarnframe::BackStep(plat::MemPrefault, const_cast<char*>(m_strSpare.GetString()), nAt, m_nBackEnd);
}

void CTarnServerListener::Dispatch() {
    m_bPeeked = false;
    m_nBackEnd = 0;
    if (!m_pReader->Diverted()) {
        // MessageReceived's work, without its copy of the text.
        m_pClient->DispatchMessage(m_pReader->Message(), &m_strSpare);
    } else {
        // The beginning stays whole: it ends in ':', which no marker holds, so
        // no marker's removal reaches back into it.
        std::unique_ptr<tagBCMSG> pMsg(tarnmsg::ParseOneFieldRest(BCMSG_BROADCAST, m_nFieldLen, m_strSpare));
        m_pClient->DispatchRecord(pMsg.get(), &m_strSpare);
    }
    KeepOrDropSpare();
}

void CTarnServerListener::KeepOrDropSpare() {
    const int nHeld = m_strSpare.GetAllocLength();
    if (nHeld <= kShortSpareBytes) return;
    const WaitClock::time_point tNow = WaitClock::now();
    if (m_strSpare.GetLength() > kShortSpareBytes) m_tLongSpare = tNow;
    if (nHeld > kKeepSpareBytes || tNow - m_tLongSpare >= kSpareIdle) {
        m_strSpare.Empty();
        m_strSpare.FreeExtra();
    }
}

// Receives into a buffer of the listener's own whenever the reader runs
// dry, so that a burst of small frames costs one system call rather than
// three per frame. Built with TARN_READER_BYTEWISE it asks the socket for
// exactly the bytes the frame still needs instead (the benchmark compares
// the two). After a receive that got all it asked for more is likely
// queued already, so no poll comes before the next.
tarnframe::MessageReader::Result CTarnServerListener::ReadMessage() {
    for (;;) {
        const tarnframe::MessageReader::Result r = m_pReader->Next();
        if (r != tarnframe::MessageReader::kNeedMore) return r;
#if defined(TARN_READER_BYTEWISE)
        const std::size_t nWant = m_pReader->Wanted();
#else
        const std::size_t nWant = kRecvBufSize;
#endif
        const WaitClock::time_point tDry = WaitClock::now();
        // Time that would go into waiting backs the long broadcast's storage.
        while (m_nBackEnd && !InputWaiting()) BackAhead();
        if (!m_bLastReadFull) PollForInput(tDry);
        int n = plat::recv(m_pClient->m_socket, m_recvBuf, static_cast<int>(nWant), 0);
        LeaveIfAbandoned();
        NoteWait(WaitClock::now() - tDry);
        // What is about to be gathered must not find its storage unbacked.
        if (n > 0)
            while (m_nBackEnd && m_nBackedTo < std::min(m_nBackEnd, static_cast<std::size_t>(m_strSpare.GetLength()) +
                                                                        static_cast<std::size_t>(n)))
                BackAhead();
        m_bLastReadFull = n == static_cast<int>(nWant);
        if (n <= 0) {
            m_nEndReason = n < 0 ? TARN_REASON_RECV_FAILED : TARN_REASON_CLOSED;
            if (n < 0) TARN_DEVTRACE("ERROR listener Rx error - recv()\n");
            else if (m_pReader->InFrame()) TARN_DEVTRACE("NServer has CLOSED the connection. Bye.\n");
            return tarnframe::MessageReader::kNeedMore;
        }
        // Whole frames are read where they are: the buffer is refilled only
        // once the reader needs more. A failure shows in the next Next.
        m_pReader->FeedInPlace(m_recvBuf, static_cast<std::size_t>(n));
    }
}

bool CTarnServerListener::InputWaiting() {
    unsigned long nReady = 0;
    return plat::ioctlsocket(m_pClient->m_socket, plat::FIONREAD, &nReady) != 0 || nReady > 0;
}

// Returns when input is there, the poll's time is up, or the poll fails
// (the socket closed under it, say): the blocking receive that follows
// then decides. A failed poll is not tried again on this link.
void CTarnServerListener::PollForInput(WaitClock::time_point tDry) {
    if (!m_bPollWorks || m_nRecentWaitNs >= kPollBelowNs) return;
    PollSlot slot;
    if (!slot) return;
    const WaitClock::time_point tEnd =
        tDry + std::chrono::nanoseconds(std::min(kPollCapNs, kPollFloorNs + kPollFactor * m_nRecentWaitNs));
    do {
        unsigned long nReady = 0;
        if (plat::ioctlsocket(m_pClient->m_socket, plat::FIONREAD, &nReady) != 0) {
            m_bPollWorks = false;
            return;
        }
        if (nReady > 0) return;
    } while (WaitClock::now() < tEnd);
}

void CTarnServerListener::NoteWait(WaitClock::duration waited) {
    const std::int64_t nNs =
        std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(), kWaitCeilingNs);
    m_nRecentWaitNs += (nNs - m_nRecentWaitNs) / 4;
}
