#include "SessionInput.h"

#include <memory>

#include "Log.h"
#include "tarnmsg61/TarnMsg.h"

namespace lsrv {

namespace {

// Bodies of frames that arrive whole in one Feed: used and done with before
// Feed returns, so one per thread serves every session. Any length the
// two-byte header can give fits.
char* Scratch() {
    thread_local std::unique_ptr<char[]> buffer(new char[0xFFFF + 1]);
    return buffer.get();
}

}  // namespace

SessionInput::SessionInput(Router& router, Session* session, Log& log, size_t maxMessageBytes)
    : m_router(router), m_session(session), m_log(log), m_maxMessageBytes(maxMessageBytes),
      m_id(session ? static_cast<unsigned long long>(session->id) : 0) {}

bool SessionInput::Feed(const char* p, size_t n) {
    while (!m_stopped) {
        size_t used = 0;
        auto ev = m_decoder.Feed(p, n, &used);
        p += used;
        n -= used;
        if (ev == tarnframe::FrameDecoder::kNeedMore) return true;
        if (ev == tarnframe::FrameDecoder::kHeader) {
            m_frameLength = m_decoder.Length();
            if (n >= m_frameLength) {
                m_decoder.SetBody(Scratch());
            } else {
                m_body.reset(new char[m_frameLength + 1]);
                m_decoder.SetBody(m_body.get());
            }
            continue;
        }
        const bool ok = OnFrame(m_decoder.TakeBody());
        m_body.reset();
        if (!ok) {
            m_stopped = true;
            return false;
        }
    }
    return true;
}

bool SessionInput::OnFrame(const char* body) {
    if (m_frameLength == 0) {
        m_log.Line("conn %llu dropped a frame of length 0", m_id);
        return true;
    }
    // Checked after every piece, so a message never grows far past the bound.
    if (tarnframe::AppendFrameText(m_message, body))
        return static_cast<size_t>(m_message.GetLength()) <= m_maxMessageBytes;
    if (static_cast<size_t>(m_message.GetLength()) > m_maxMessageBytes) return false;
    if (m_message.IsEmpty()) {
        m_log.Line("conn %llu dropped an empty message", m_id);
        return true;
    }
    CTarnMsgParser parser(m_message);
    std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
    if (!msg) m_log.Line("conn %llu dropped a message that does not parse (%d bytes)", m_id, m_message.GetLength());
    else m_router.Handle(m_session, *msg);
    m_message.Empty();  // keeps its storage for the next message
    return true;
}

}  // namespace lsrv
