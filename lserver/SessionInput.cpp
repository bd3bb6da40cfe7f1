#include "SessionInput.h"

#include <cstring>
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
    m_reader.OnFrame(&SessionInput::OnFrame, this);
}

void SessionInput::OnFrame(void* self, const char* frame, size_t size, bool more) {
    static_cast<SessionInput*>(self)->Frame(frame, size, more);
}

void SessionInput::StopStream() {
    if (m_stream) m_router.AbortStream(m_stream);
    m_stream = 0;
}

// Only frames as the client library writes them are passed on (every one
// but the last 30000 bytes and the marker, no NUL), so that a receiver
// gathers exactly the text counted here, never more than the message's own
// length. Anything else ends the stream and the message goes whole.
void SessionInput::Frame(const char* frame, size_t size, bool more) {
    if (m_stopped || !m_session) return;
    const size_t gathered = static_cast<size_t>(m_reader.Message().GetLength());
    if (!m_gathering) {
        m_gathering = more;
        if (!more || size != tarnframe::kMaxFrameSize || gathered != tarnframe::kPieceSize) return;
        int code = 0;
        size_t codeAt = 0, total = 0;
        if (!tarnmsg::PeekOneField(m_reader.Message().GetString(), gathered, &code, &codeAt, &total) ||
            total <= gathered || total > m_reader.Max())
            return;
        m_stream = m_router.BeginStream(m_session, code);
        if (!m_stream) return;
        m_streamTotal = total;
        m_streamSent = gathered;
        m_reader.ReserveMessage(total);
        auto first = std::make_shared<EncodedMessage>(EncodedMessage::Framed{}, frame, size);
        PutBroadcastCode(first->Writable() + tarnframe::kHeaderSize + codeAt);
        if (!m_router.StreamFrame(m_stream, first, false)) m_stream = 0;
        return;
    }
    if (!more) m_gathering = false;
    if (!m_stream) return;
    const size_t added = gathered - m_streamSent;
    const bool regular = more ? size == tarnframe::kMaxFrameSize && added == tarnframe::kPieceSize &&
                                    gathered < m_streamTotal
                              : gathered == m_streamTotal && size == tarnframe::kHeaderSize + added;
    if (!regular) {
        StopStream();
        return;
    }
    m_streamSent = gathered;
    if (!m_router.StreamFrame(m_stream, std::make_shared<const EncodedMessage>(EncodedMessage::Framed{}, frame, size),
                              !more))
        m_stream = 0;
}

bool SessionInput::Feed(const char* p, size_t n) {
    if (m_stopped) return true;
    // Read where the bytes are: the loop below uses them up before it returns.
    if (!m_reader.FeedInPlace(p, n)) throw std::bad_alloc();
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
            StopStream();
            m_stopped = true;
            return false;
        case tarnframe::MessageReader::kNoMemory:
            throw std::bad_alloc();
        case tarnframe::MessageReader::kMessage: {
            CString& text = m_reader.Message();
            const uint64_t stream = m_stream;
            m_stream = 0;
            // A stream's frames were checked one by one: its text has the
            // length its beginning declares and no NUL, so with its ';' it
            // is well formed, and unless someone needs its text as a record
            // it is not parsed (nor copied) again.
            if (stream && text[text.GetLength() - 1] == ';' && !m_router.StreamNeedsText(stream)) {
                m_router.Streamed(m_session, stream);
                text.Empty();
                text.FreeExtra();
                break;
            }
            if (!stream && m_router.NotifyInPlace(m_session, text.GetString(), static_cast<size_t>(text.GetLength()))) {
                if (text.GetLength() > kKeepBytes) {
                    text.Empty();
                    text.FreeExtra();
                }
                break;
            }
            CTarnMsgParser parser(text);
            std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
            if (!msg) {
                m_log.Fault(m_id, "messages that do not parse",
                            "conn %llu dropped a message that does not parse (%d bytes)", m_id, text.GetLength());
                if (stream) m_router.DropStream(stream);
            } else {
                m_router.Handle(m_session, *msg, stream);
            }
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
