#include "SessionInput.h"

#include <memory>
#include <new>

#include "Log.h"
#include "tarnmsg61/TarnMsg.h"

namespace lsrv {

namespace {
constexpr int kKeepBytes = 256 * 1024;
}

SessionInput::SessionInput(Router& router, Session* session, Log& log, size_t maxMessageBytes)
    : m_router(router), m_session(session), m_log(log),
      m_id(session ? static_cast<unsigned long long>(session->id) : 0), m_reader(maxMessageBytes) {
    m_reader.OnFrameHeader([](void* self, size_t) { ++static_cast<SessionInput*>(self)->m_frames; }, this);
}

bool SessionInput::Feed(const char* p, size_t n) {
    if (m_stopped) return true;
    if (!m_reader.Feed(p, n)) throw std::bad_alloc();
    while (!m_stopped) {
        switch (m_reader.Next()) {
        case tarnframe::MessageReader::kNeedMore:
            return true;
        case tarnframe::MessageReader::kEmptyFrame:
            m_log.Fault(m_id, "frames of length 0", "conn %llu dropped a frame of length 0", m_id);
            break;
        case tarnframe::MessageReader::kEmptyMessage:
            m_log.Fault(m_id, "empty messages", "conn %llu dropped an empty message", m_id);
            break;
        case tarnframe::MessageReader::kTooLong:
            m_stopped = true;
            return false;
        case tarnframe::MessageReader::kNoMemory:
            throw std::bad_alloc();
        case tarnframe::MessageReader::kMessage: {
            CString& text = m_reader.Message();
            CTarnMsgParser parser(text);
            std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
            if (!msg)
                m_log.Fault(m_id, "messages that do not parse",
                            "conn %llu dropped a message that does not parse (%d bytes)", m_id, text.GetLength());
            else m_router.Handle(m_session, *msg);
            // A long message's storage goes back once handled, so that idle
            // sessions hold no long buffers; a short one's is kept for reuse.
            if (text.GetLength() > kKeepBytes) {
                text.Empty();
                text.FreeExtra();
            }
            break;
        }
        }
    }
    return true;
}

}  // namespace lsrv
