// One session's input path, with no I/O: bytes from the client go through
// the message reader (frames, reassembly, the bound), each message is parsed
// and handed to the router. The connection feeds it what it reads; a fuzzer can feed it too.
#ifndef LSERVER_SESSIONINPUT_H
#define LSERVER_SESSIONINPUT_H

#include <cstddef>

#include "Router.h"
#include "tarnmsg61/Frame.h"

namespace lsrv {

class Log;

class SessionInput {
public:
    SessionInput(Router& router, Session* session, Log& log, size_t maxMessageBytes);
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // Bytes from the client; false when the session must end (a message
    // past the bound). Throws std::bad_alloc when memory runs out.
    bool Feed(const char* data, size_t n);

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

private:
    Router& m_router;
    Session* m_session;
    Log& m_log;
    unsigned long long m_id;
    tarnframe::MessageReader m_reader;
    bool m_stopped = false;
    unsigned long long m_frames = 0;
};

}  // namespace lsrv

#endif
