// Frames: header, pieces, continuation marker, and the reassembly rule.
#include "tarnmsg61/Frame.h"

#include <cstring>

namespace tarnframe {

size_t WriteFrame(char* out, const char* piece, size_t n, bool more) {
    const size_t length = n + (more ? kMarkerSize : 0);
    out[0] = static_cast<char>((length >> 8) & 0xFF);
    out[1] = static_cast<char>(length & 0xFF);
    if (n) std::memcpy(out + kHeaderSize, piece, n);
    if (more) std::memcpy(out + kHeaderSize + n, kMarker, kMarkerSize);
    return kHeaderSize + length;
}

FrameSplitter::FrameSplitter(const char* msg, size_t len)
    : m_msg(msg),
      m_left(len),
      m_bufferSize((len < kPieceSize ? len : kPieceSize) + kHeaderSize + kMarkerSize) {}

size_t FrameSplitter::BufferSize() const { return m_bufferSize; }

size_t FrameSplitter::Next(char* buf) {
    if (m_done) return 0;
    if (m_left > kPieceSize) {
        size_t size = WriteFrame(buf, m_msg, kPieceSize, true);
        m_msg += kPieceSize;
        m_left -= kPieceSize;
        return size;
    }
    m_done = true;  // the last piece, possibly empty: an empty message is one frame 0x00 0x00
    return WriteFrame(buf, m_msg, m_left, false);
}

size_t EncodedSize(size_t len) {
    const size_t continued = len ? (len - 1) / kPieceSize : 0;
    const size_t last = len - continued * kPieceSize;
    return continued * kMaxFrameSize + kHeaderSize + last;
}

void EncodeMessage(const char* msg, size_t len, char* out) {
    FrameSplitter splitter(msg, len);
    while (!splitter.Done()) out += splitter.Next(out);
}

FrameDecoder::Event FrameDecoder::Feed(const char* p, size_t n, size_t* used) {
    size_t i = 0;
    Event ev = kNeedMore;
    for (;;) {
        if (m_state == kHigh) {
            if (i == n) break;
            m_length = static_cast<size_t>(static_cast<unsigned char>(p[i++])) << 8;
            m_have = 0;
            m_state = kLow;
        }
        if (m_state == kLow) {
            if (i == n) break;
            m_length |= static_cast<unsigned char>(p[i++]);
            m_state = kAwaitBody;
            ev = kHeader;
            break;
        }
        if (m_state == kAwaitBody) {  // SetBody not called yet: the event stands
            ev = kHeader;
            break;
        }
        if (m_state == kBody) {
            size_t take = m_length - m_have;
            if (take > n - i) take = n - i;
            if (take) {
                std::memcpy(m_body + m_have, p + i, take);
                m_have += take;
                i += take;
            }
            if (m_have < m_length) break;  // every byte given went into the body
            m_body[m_length] = '\0';
            m_state = kDone;
            ev = kFrame;
            break;
        }
        // kDone: the frame waits for TakeBody
        ev = kFrame;
        break;
    }
    if (used) *used = i;
    return ev;
}

void FrameDecoder::SetBody(char* buf) {
    m_body = buf;
    m_have = 0;
    m_state = kBody;
}

char* FrameDecoder::TakeBody() {
    char* body = m_body;
    m_body = nullptr;
    m_state = kHigh;
    return body;
}

size_t FrameDecoder::Wanted() const {
    switch (m_state) {
    case kHigh:
    case kLow: return 1;
    case kAwaitBody: return m_length;
    case kBody: return m_length - m_have;
    default: return 0;
    }
}

void FrameDecoder::Reset() {
    m_state = kHigh;
    m_length = 0;
    m_have = 0;
    m_body = nullptr;
}

bool AppendFrameText(CString& acc, const char* body) {
    if (body) acc += body;  // up to the first NUL: the rest of the frame is dropped
    const int len = acc.GetLength();
    if (len >= static_cast<int>(kMarkerSize) &&
        std::memcmp(acc.GetString() + len - kMarkerSize, kMarker, kMarkerSize) == 0) {
        acc.Truncate(len - static_cast<int>(kMarkerSize));
        return true;
    }
    return false;
}

}  // namespace tarnframe
