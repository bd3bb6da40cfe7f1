#include "SessionInput.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Log.h"
#include "platform/Platform.h"
#include "tarnmsg61/TarnMsg.h"

namespace lsrv {

namespace {
constexpr int kKeepBytes = 256 * 1024;
}  // namespace

SessionInput::SessionInput(Router& router, Session* session, Log& log, size_t maxMessageBytes)
    : m_router(router), m_session(session), m_log(log),
      m_id(session ? static_cast<unsigned long long>(session->id) : 0),
      // The text is backed ahead of a long message, a step at a time, not
      // faulted in page by page.
      m_reader(maxMessageBytes, {std::malloc, std::free, plat::MemPrefault}) {
    m_reader.OnFrameHeader(&SessionInput::OnHeader, this);
    m_reader.OnFrame(&SessionInput::OnFrame, this);
}

SessionInput::~SessionInput() = default;

void SessionInput::OnHeader(void* self, size_t length) { static_cast<SessionInput*>(self)->Header(length); }

void SessionInput::OnFrame(void* self, const char* frame, size_t size, bool more) {
    static_cast<SessionInput*>(self)->Frame(frame, size, more);
}

void SessionInput::StopStream() {
    if (m_stream) m_router.AbortStream(m_stream);
    m_stream = 0;
}

void SessionInput::Header(size_t) { ++m_frames; }

// Only frames as the client library writes them are passed on (every one
// but the last 30000 bytes and the marker, no NUL), so that a receiver
// gathers exactly the text counted here, never more than the message's own
// length. Anything else ends the stream and the message goes whole.
void SessionInput::Frame(const char* frame, size_t size, bool more) {
    if (m_stopped || !m_session) return;
    const size_t gathered = static_cast<size_t>(m_reader.Message().GetLength());
    if (!m_gathering) {
        m_gathering = more;
        if (!more) return;
        int code = 0;
        size_t codeAt = 0, total = 0;
        const bool declared = tarnmsg::PeekOneField(m_reader.Message().GetString(), gathered, &code, &codeAt, &total) &&
                              total > gathered && total <= m_reader.Max();
        if (!Admit(declared ? total : 0)) return;
        if (!declared || size != tarnframe::kMaxFrameSize || gathered != tarnframe::kPieceSize) return;
        m_stream = m_router.BeginStream(m_session, code);
        if (!m_stream) return;
        m_streamTotal = total;
        m_streamSent = gathered;
        auto first = std::make_shared<EncodedMessage>(EncodedMessage::Framed{}, frame, size);
        PutBroadcastCode(first->Writable() + tarnframe::kHeaderSize + codeAt);
        const Bytes piece = std::move(first);
        if (!m_router.StreamFrame(m_stream, &piece, 1, false)) m_stream = 0;
        return;
    }
    if (!more) m_gathering = false;
    if (!m_stream) return;
    const size_t added = gathered - m_streamSent;
    const bool regular = more ? size == tarnframe::kMaxFrameSize && added == tarnframe::kPieceSize &&
                                    gathered < m_streamTotal
                              : gathered == m_streamTotal && size == tarnframe::kHeaderSize + added;
    // Not taken back after the last frame: the message is handed out next.
    if (!regular) {
        StopStream();
        return;
    }
    m_streamSent = gathered;
    // A regular frame is the receivers' frame byte for byte (its whole body
    // is text, the marker its last six bytes): it goes as it came.
    const Bytes piece = std::make_shared<const EncodedMessage>(EncodedMessage::Framed{}, frame, size);
    if (!m_router.StreamFrame(m_stream, &piece, 1, !more)) m_stream = 0;
}

// Admitted, the text gets its room at once (the declared length and one
// frame, else the bound: reserved, not touched), so it never grows by
// copies and the charge is what it holds.
bool SessionInput::Admit(size_t declared) {
    const size_t charge = (declared ? declared : m_reader.Max()) + tarnframe::kMaxFrameSize;
    if (m_admit && !m_admit(charge)) {
        m_waiting = true;
        m_asked = charge;
        m_reader.Hold();
        return false;
    }
    m_charge = charge;
    m_reader.ReserveMessage(charge);
    return true;
}

bool SessionInput::Admitted() {
    m_thread.Check();
    if (!m_waiting) return true;
    m_waiting = false;
    m_charge = m_asked;
    m_asked = 0;
    m_reader.ReserveMessage(m_charge);
    const bool ok = m_stopped || Run();
    m_router.RouteGathered();
    return ok;
}

bool SessionInput::Feed(const char* p, size_t n) {
    m_thread.Check();
    if (m_stopped) return true;
    // Read where the bytes are: the loop below uses them up (or the reader
    // keeps a copy) before it returns.
    if (!m_reader.FeedInPlace(p, n)) throw std::bad_alloc();
    if (m_waiting) return true;  // kept with the rest
    const bool ok = Run();
    m_router.RouteGathered();  // before the owner acts on what this delivered
    return ok;
}

bool SessionInput::Run() {
    while (!m_stopped) {
        // At the fault limit the session ends: nothing more of it is read.
        if (m_log.FaultLimitReached(m_id)) {
            m_stopped = true;
            break;
        }
        switch (m_reader.Next()) {
        case tarnframe::MessageReader::kNeedMore:
            return true;
        case tarnframe::MessageReader::kHeld:
            return true;  // waits for admission
        case tarnframe::MessageReader::kEmptyFrame:
            m_log.Fault(m_id, "frames of length 0", "conn %llu dropped a frame of length 0", m_id);
            break;
        case tarnframe::MessageReader::kEmptyMessage:
            m_charge = 0;
            m_log.Fault(m_id, "empty messages", "conn %llu dropped an empty message", m_id);
            break;
        case tarnframe::MessageReader::kTooLong:
            StopStream();
            m_stopped = true;
            return false;
        case tarnframe::MessageReader::kNoMemory:
            throw std::bad_alloc();
        case tarnframe::MessageReader::kMessage: {
            m_charge = 0;  // the message is whole: its room goes back once handled
            CString& text = m_reader.Message();
            Router::Notification n;
            n.text = text.GetString();
            n.length = static_cast<size_t>(text.GetLength());
            n.stream = m_stream;
            m_stream = 0;
            const bool routed = m_router.Route(m_session, n);
            if (!routed) {
                CTarnMsgParser parser(text);
                std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
                if (!msg) {
                    m_log.Fault(m_id, "messages that do not parse",
                                "conn %llu dropped a message that does not parse (%d bytes)", m_id, text.GetLength());
                    if (n.stream) m_router.DropStream(n.stream);
                } else {
                    m_router.Handle(m_session, *msg, n.stream);
                }
            }
            // A long message's storage goes back once handled, so that idle
            // sessions hold no long buffers; a short one's is kept for reuse.
            if ((routed && n.stream) || text.GetLength() > kKeepBytes) {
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
