// One session's input path, with no I/O: bytes from the client are cut into
// frames, reassembled into messages within a bound, parsed and handed to the
// router. The connection feeds it what it reads; a fuzzer can feed it too.
#ifndef LSERVER_SESSIONINPUT_H
#define LSERVER_SESSIONINPUT_H

#include <cstddef>
#include <memory>

#include "Router.h"
#include "platform/CString.h"
#include "tarnmsg61/Frame.h"

namespace lsrv {

class Log;

class SessionInput {
public:
    SessionInput(Router& router, Session* session, Log& log, size_t maxMessageBytes);
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // Bytes from the client; false when the session must end (a message past the bound).
    bool Feed(const char* data, size_t n);

    // The owner decided to end the session while a Feed is under way (from
    // inside Router::Handle): the rest of that Feed's bytes are ignored.
    void Stop() { m_stopped = true; }
    bool Stopped() const { return m_stopped; }

private:
    bool OnFrame(const char* body);

    Router& m_router;
    Session* m_session;
    Log& m_log;
    size_t m_maxMessageBytes;
    unsigned long long m_id;

    tarnframe::FrameDecoder m_decoder;
    // Only while a frame's body spans two Feeds, sized to it; a frame
    // that is whole in one Feed is cut into the thread's scratch buffer.
    std::unique_ptr<char[]> m_body;
    size_t m_frameLength = 0;
    CString m_message;
    bool m_stopped = false;
};

}  // namespace lsrv

#endif
