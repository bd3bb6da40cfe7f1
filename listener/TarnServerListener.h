// The listener: one thread per connected client that reads the LServer's
// frames, joins them into messages and hands each to the client.
#ifndef LISTENER_TARNSERVERLISTENER_H
#define LISTENER_TARNSERVERLISTENER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/Platform.h"
#include "tarnmsg61/Frame.h"

class CTarnClient;

#if defined(_WIN32)
#define TARN_THREADAPI WINAPI
#else
#define TARN_THREADAPI
#endif

class CTarnServerListener {
public:
    // Starts the thread; reports a successful start by putting the client
    // into BOFF.
    explicit CTarnServerListener(CTarnClient* pClient);
    // Waits for the thread to end (at most 50 polls of 100 ms), then ends
    // it by force.
    virtual ~CTarnServerListener();
    CTarnServerListener(const CTarnServerListener&) = delete;
    CTarnServerListener& operator=(const CTarnServerListener&) = delete;

    static plat::DWORD TARN_THREADAPI ListenerThread(void* pParam);
    void Listen();
    // Blocks until the reader has more than kNeedMore to say, or the
    // connection fails or closes (then kNeedMore).
    tarnframe::MessageReader::Result ReadMessage();

    // Called on the listener thread whenever control comes back from code
    // the library does not own (the host's callback, a blocking receive):
    // if the listener has been given up meanwhile (its client destroyed
    // from that callback, or the thread ended by force) this unwinds the
    // thread at once, touching neither the listener nor the client.
    static void LeaveIfAbandoned();

    // Around a call of the host's callback on the listener thread. Leaving
    // unwinds the thread if the listener was given up meanwhile.
    static void EnterHostCode();
    static void LeaveHostCode();

    CTarnClient* m_pClient;
    std::atomic<plat::HANDLE> m_hThread;
    plat::DWORD m_dwThreadId;

private:
    plat::HANDLE m_hThreadOwned;  // m_hThread's value, kept for the final wait and release
    // True while the thread runs the host's callback, which may take any
    // time; otherwise the thread ends moments after the socket closes.
    std::atomic<bool> m_bInHostCode{false};

    // Reads one link's messages until it ends; the end's TARN_REASON_.
    int ListenLink();
    // The link's reader (ListenLink's): the LServer's messages, bounded as
    // the LServer bounds ours; its buffer comes from the platform layer,
    // whose failure ends the link.
    tarnframe::MessageReader* m_pReader = nullptr;
    int m_nEndReason = 0;  // why the last receive ended the link
    static constexpr std::size_t kRecvBufSize = 256 * 1024;
    char m_recvBuf[kRecvBufSize];
    // The storage of the last broadcast's text, for the next one, so that a
    // run of long broadcasts writes into memory already backed. Kept only
    // up to kKeepSpareBytes, and a long one goes once kSpareIdle has passed
    // without another long broadcast (seen at the next message) and when
    // the link ends.
    CString m_strSpare;
    static constexpr int kKeepSpareBytes = 16 << 20;
    static constexpr int kShortSpareBytes = 256 << 10;
    static constexpr std::chrono::seconds kSpareIdle{2};
    void KeepOrDropSpare();
    // A long broadcast's text is gathered straight into m_strSpare once its
    // beginning is in (its first continued frame), so that it is not copied
    // out of the whole message at the end.
    static void OnFrame(void* pSelf, const char* pFrame, std::size_t nSize, bool bMore);
    // The message handed on from ReadMessage, diverted or not.
    void Dispatch();
    bool m_bPeeked = false;         // the message being gathered was looked at
    std::size_t m_nFieldLen = 0;    // a diverted broadcast's text length
    // A diverted broadcast's storage is backed by memory ahead of its text
    // (fresh storage would otherwise take a fault per page), a step at a
    // time: while the listener would wait for input, else just before the
    // text reaches it. Up to where it is backed, and where the text ends
    // (0: nothing left to back).
    std::size_t m_nBackedTo = 0;
    std::size_t m_nBackEnd = 0;
    void BackAhead();

    // Waking a thread blocked in a receive costs more than a short wait
    // does, so while the recent waits for input were short the thread
    // first polls for a bounded time (see ReadMessage). Listener thread only.
    using WaitClock = std::chrono::steady_clock;
    WaitClock::time_point m_tLongSpare;  // when the spare last held a long text
    void PollForInput(WaitClock::time_point tDry);
    bool InputWaiting();  // bytes are there to read (or the question failed)
    void NoteWait(WaitClock::duration waited);
    std::int64_t m_nRecentWaitNs;  // the recent waits, smoothed
    bool m_bPollWorks = true;      // false once the poll has failed on this link
    bool m_bLastReadFull = false;  // the last receive filled what it asked for
};

#endif
