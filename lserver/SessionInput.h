// One session's input path, with no I/O: bytes from the client go through
// the message reader (frames, reassembly, the bound), each message is parsed
// and handed to the router. The connection feeds it what it reads; a fuzzer can feed it too.
// Threads: one. It is touched only by the thread of the connection that
// owns it (checked in debug builds); nothing it hands the router points
// into its storage.
#ifndef LSERVER_SESSIONINPUT_H
#define LSERVER_SESSIONINPUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "OneThread.h"
#include "Router.h"
#include "tarnmsg61/Frame.h"

namespace lsrv {

class Log;

class SessionInput {
public:
    SessionInput(Router& router, Session* session, Log& log, size_t maxMessageBytes);
    ~SessionInput();
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // Bytes from the client; false when the session must end (a message
    // past the bound). Throws std::bad_alloc when memory runs out. Once a
    // message of more than one frame has begun, what comes after its first
    // frame is kept unread until that message is admitted (Waiting).
    bool Feed(const char* data, size_t n);

    // The input budget. A message of more than one frame is admitted whole
    // at its first frame: admit(bytes) is asked for what its text will hold
    // (the length its beginning declares, else the bound, and a frame).
    // Refused, the session waits (Waiting) until its owner calls Admitted
    // once there is room. Messages of one frame are never asked for.
    // Unset: every message is admitted.
    void SetAdmission(std::function<bool(size_t)> admit) { m_admit = std::move(admit); }
    bool Waiting() const { return m_waiting; }
    // What the waiting message asked for; what the message being gathered
    // was admitted for (0 once it is complete).
    size_t Asked() const { return m_asked; }
    size_t Charge() const { return m_charge; }
    // The waiting message is admitted: it goes on with what was kept.
    // Returns as Feed.
    bool Admitted();

    // The owner decided to end the session while a Feed is under way (from
    // inside Router::Handle): the rest of that Feed's bytes are ignored.
    void Stop() { m_stopped = true; }
    bool Stopped() const { return m_stopped; }

    // A frame has begun and is not whole yet.
    bool MidFrame() const { return m_reader.InFrame(); }
    // Frames whose header has come in so far.
    unsigned long long Frames() const { return m_frames; }
    // Bytes held for the message still being gathered.
    size_t Held() { return static_cast<size_t>(m_reader.Message().GetLength()); }
    // The stream that passes the message being gathered on (0: none).
    uint64_t Stream() const { return m_stream; }
    // The whole text's length of the message it passes on.
    size_t StreamTotal() const { return m_streamTotal; }

private:
    // A long notification in regular frames is passed on frame by frame
    // while it arrives, instead of after its last frame: the broadcast's
    // text differs from the notification's only in its code.
    static void OnHeader(void* self, size_t length);
    static void OnFrame(void* self, const char* frame, size_t size, bool more);
    void Header(size_t length);
    void Frame(const char* frame, size_t size, bool more);
    void StopStream();
    bool Run();  // handles what the reader holds until it needs more
    // The first frame of a message of more frames: asks the budget.
    bool Admit(size_t declared);
    OneThread m_thread;
    Router& m_router;
    Session* m_session;
    Log& m_log;
    unsigned long long m_id;
    tarnframe::MessageReader m_reader;
    bool m_stopped = false;
    std::function<bool(size_t)> m_admit;
    bool m_waiting = false;
    size_t m_asked = 0, m_charge = 0;
    unsigned long long m_frames = 0;
    bool m_gathering = false;  // a continued message has begun
    uint64_t m_stream = 0;
    size_t m_streamTotal = 0;   // its whole text's length
    size_t m_streamSent = 0;    // of its text, passed on
};

}  // namespace lsrv

#endif
