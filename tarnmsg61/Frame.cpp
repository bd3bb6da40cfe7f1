// Frames: header, pieces, continuation marker, and the message reader.
#include "tarnmsg61/Frame.h"

#include <cstdlib>
#include <cstring>

namespace tarnframe {

// The length goes out high byte first and counts the marker, so a reader can skip the frame
// without knowing about markers. A last piece of 300 bytes gets the header 0x01 0x2C. Length must
// fit in 16 bits, since the masks drop anything above, and out needs room for the header, the
// piece and the marker.
size_t WriteFrame(char* out, const char* piece, size_t n, bool more) {
    const size_t length = n + (more ? kMarkerSize : 0);
    out[0] = static_cast<char>((length >> 8) & 0xFF);
    out[1] = static_cast<char>(length & 0xFF);
    // An empty piece may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out + kHeaderSize, piece, n);
    if (more) std::memcpy(out + kHeaderSize + n, kMarker, kMarkerSize);
    return kHeaderSize + length;
}

// Keeps the caller's pointer without copying, so msg must outlive the splitter. The buffer size
// covers the largest frame this message can produce.
FrameSplitter::FrameSplitter(const char* msg, size_t len)
    : m_msg(msg),
      m_left(len),
      m_bufferSize((len < kPieceSize ? len : kPieceSize) + kHeaderSize + kMarkerSize) {}

size_t FrameSplitter::BufferSize() const { return m_bufferSize; }

size_t FrameSplitter::Next(char* buf) {
    if (m_done) return 0;
    // Strictly greater, so a message of exactly kPieceSize bytes leaves as one final frame, with
    // no marker and no empty frame after it.
    if (m_left > kPieceSize) {
        size_t size = WriteFrame(buf, m_msg, kPieceSize, true);
        m_msg += kPieceSize;
        m_left -= kPieceSize;
        return size;
    }
    m_done = true;  // the last piece, possibly empty: an empty message is one frame 0x00 0x00
    return WriteFrame(buf, m_msg, m_left, false);
}

namespace {
// Every continued frame has the same header.
constexpr char kContinuedHeader[kHeaderSize] = {static_cast<char>(kContinuedLength >> 8),
                                                static_cast<char>(kContinuedLength & 0xFF)};
}  // namespace

// The local Piece may go out of scope because Add copies it; the message bytes it points to must
// stay valid.
FramePieces::FramePieces(const char* msg, size_t len) {
    const Piece whole{msg, len};
    Add(&whole, 1);
}

FramePieces::FramePieces(const Piece* parts, size_t count) { Add(parts, count); }

void FramePieces::Add(const Piece* parts, size_t count) {
    for (size_t i = 0; i < count && i < kMaxParts; ++i) {
        m_parts[m_count++] = parts[i];
        m_left += parts[i].n;
    }
    // Rounds up, with one frame for an empty message. If kPieceSize were 1000, 2000 bytes would
    // give 2 frames and 2001 would give 3, matching how Next splits.
    m_frames = m_left ? (m_left + kPieceSize - 1) / kPieceSize : 1;
}

// Cuts the next n bytes off the parts without copying them, splitting where a part ends. With
// parts of 5 and 10 bytes, Take(8) yields pieces of 5 and 3 and leaves m_used at 3. The caller
// must keep n within m_left, or m_left wraps and m_part runs past the parts.
size_t FramePieces::Take(size_t n, Piece* out) {
    size_t pieces = 0;
    m_left -= n;
    while (n) {
        const Piece& part = m_parts[m_part];
        const size_t take = part.n - m_used < n ? part.n - m_used : n;
        // A part of zero bytes adds no piece, but the test below still steps past it, so the loop
        // goes on.
        if (take) out[pieces++] = {part.p + m_used, take};
        m_used += take;
        n -= take;
        if (m_used == part.n) {
            ++m_part;
            m_used = 0;
        }
    }
    return pieces;
}

// Describes up to maxFrames frames as pieces for a gathered write. Each frame needs a header,
// perhaps a marker, and one piece more for every part boundary inside it, so out must hold 3 *
// maxFrames + kMaxParts - 1 entries at worst. The pieces point into the message and, for the last
// header, into this object, so both must outlive their use.
size_t FramePieces::Next(Piece* out, size_t maxFrames, size_t* bytes) {
    size_t pieces = 0, total = 0;
    for (size_t f = 0; f < maxFrames && !m_done; ++f) {
        if (m_left > kPieceSize) {
            out[pieces++] = {kContinuedHeader, kHeaderSize};
            pieces += Take(kPieceSize, out + pieces);
            out[pieces++] = {kMarker, kMarkerSize};
            total += kMaxFrameSize;
            continue;
        }
        // The last piece, possibly empty: an empty message is one frame 0x00 0x00.
        m_lastHeader[0] = static_cast<char>((m_left >> 8) & 0xFF);
        m_lastHeader[1] = static_cast<char>(m_left & 0xFF);
        out[pieces++] = {m_lastHeader, kHeaderSize};
        // Added before Take, which brings m_left down to zero.
        total += kHeaderSize + m_left;
        pieces += Take(m_left, out + pieces);
        m_done = true;
    }
    *bytes = total;
    return pieces;
}

size_t EncodedSize(size_t len) {
    // The minus one keeps a full last piece out of the continued count. If kPieceSize were 1000,
    // 2000 bytes would be one continued frame and a last one of 1000.
    const size_t continued = len ? (len - 1) / kPieceSize : 0;
    const size_t last = len - continued * kPieceSize;
    return continued * kMaxFrameSize + kHeaderSize + last;
}

// The frames are written back to back, so out must hold EncodedSize(len) bytes.
void EncodeMessage(const char* msg, size_t len, char* out) {
    FrameSplitter splitter(msg, len);
    while (!splitter.Done()) out += splitter.Next(out);
}

namespace {

// A reader keeps a buffer this large between reads; a larger one (a burst,
// a big read) is given back once it has been used up.
constexpr size_t kKeepBytes = size_t{256} << 10;
constexpr size_t kFirstBytes = 512;  // all that a session of small requests keeps

void* DefaultAlloc(size_t n) { return std::malloc(n); }
void DefaultRelease(void* p) { std::free(p); }

// The casts to unsigned char stop bytes from 0x80 up being sign-extended where char is signed:
// 0x00 0x90 must read as 144.
size_t FrameLength(const char* header) {
    return (static_cast<size_t>(static_cast<unsigned char>(header[0])) << 8) |
           static_cast<unsigned char>(header[1]);
}

}  // namespace

constexpr size_t kBackStep = size_t{256} << 10;
constexpr size_t kPage = 4096;

// Prefaults the next stretch of at most kBackStep bytes, starting a page early, and returns the
// new backed end. With backedTo 10000 and end 1000000 it covers 266240 bytes from 5904 and returns
// 272144. end must not be below backedTo, or the subtraction wraps.
size_t BackStep(void (*prefault)(void*, size_t), char* base, size_t backedTo, size_t end) {
    const size_t step = end - backedTo < kBackStep ? end - backedTo : kBackStep;
    const size_t from = backedTo > kPage ? backedTo - kPage : 0;
    prefault(base + from, backedTo + step - from);
    return backedTo + step;
}

MessageReader::MessageReader(size_t maxMessageBytes)
    : MessageReader(maxMessageBytes, {DefaultAlloc, DefaultRelease, nullptr}) {}

MessageReader::MessageReader(size_t maxMessageBytes, Memory memory) : m_max(maxMessageBytes), m_memory(memory) {}

MessageReader::~MessageReader() {
    if (m_buf) m_memory.release(m_buf);
}

void MessageReader::ReserveMessage(size_t n) {
    if (n > m_max) n = m_max;
    m_message.Preallocate(static_cast<int>(n));
    if (!m_memory.prefault) return;
    // Backing is remembered per storage address. A new address means nothing is known about its
    // pages, so the count starts again at zero.
    if (m_message.GetString() != m_knownStorage) {
        m_knownStorage = m_message.GetString();
        m_knownBacked = 0;
    }
    m_backedTo = static_cast<size_t>(m_message.GetLength());
    if (m_backedTo < m_knownBacked) m_backedTo = m_knownBacked;
    m_backEnd = n;
}

// Runs before text is appended, so the pages are backed ahead of the write. Setting m_backEnd to
// zero also turns off later calls from Next.
void MessageReader::BackText(size_t upTo) {
    if (upTo > m_backEnd) upTo = m_backEnd;
    if (static_cast<size_t>(m_message.GetAllocLength()) < m_backEnd) m_backEnd = 0;  // storage changed: stop
    while (m_backEnd && m_backedTo < upTo)
        m_backedTo = BackStep(m_memory.prefault, const_cast<char*>(m_message.GetString()), m_backedTo, m_backEnd);
    if (m_backedTo > m_knownBacked) m_knownBacked = m_backedTo;
}

// Makes room for n more bytes after m_end by the cheapest means that works: the free tail, then
// moving unread bytes down, then a larger buffer. A failed allocation leaves the old buffer and
// its unread bytes in place.
bool MessageReader::Reserve(size_t n) {
    if (m_pos == m_end) m_pos = m_end = 0;
    if (m_cap - m_end >= n) return true;
    const size_t live = m_end - m_pos;
    if (m_cap - live >= n) {  // room enough once the used bytes are gone
        std::memmove(m_buf, m_buf + m_pos, live);
        m_pos = 0;
        m_end = live;
        return true;
    }
    // Keeps live + n within half the size_t range, so the doubling below cannot wrap before it
    // reaches the target.
    if (n > static_cast<size_t>(-1) / 2 - live) return false;
    size_t cap = m_cap ? m_cap : kFirstBytes;
    while (cap < live + n) cap *= 2;
    char* buf = static_cast<char*>(m_memory.alloc(cap));
    if (!buf) return false;
    if (live) std::memcpy(buf, m_buf + m_pos, live);
    if (m_buf) m_memory.release(m_buf);
    m_buf = buf;
    m_cap = cap;
    m_pos = 0;
    m_end = live;
    return true;
}

bool MessageReader::Feed(const char* p, size_t n) {
    if (m_error != kNeedMore) return false;
    // Unread view bytes came earlier in the stream, so they must enter the buffer before the new
    // ones.
    if (m_view && !TakeView()) return false;
    if (n == 0) return true;
    if (!Reserve(n)) {
        m_error = kNoMemory;
        return false;
    }
    std::memcpy(m_buf + m_end, p, n);
    m_end += n;
    return true;
}

bool MessageReader::FeedInPlace(const char* p, size_t n) {
    if (m_error != kNeedMore) return false;
    if (!TakeView()) return false;  // a view not used up yet: its rest is copied first
    // A frame begun in the buffer is completed there from the new bytes;
    // only whole frames are read in place.
    while (n && m_pos != m_end) {
        const size_t want = Wanted();
        const size_t take = want < n ? want : n;
        if (!Feed(p, take)) return false;
        p += take;
        n -= take;
        // Feed does not consume the frame, so m_pos still differs from m_end here. Without this
        // break, take would be 0 and the loop would not end.
        if (Wanted() == 0) break;
    }
    // The view borrows the caller's bytes, which must stay readable until Next has used them up or
    // TakeView has copied them.
    m_view = p;
    m_viewPos = 0;
    m_viewEnd = n;
    return true;
}

// Copies what is left of the view into the buffer, so that its bytes may go.
bool MessageReader::TakeView() {
    if (!m_view) return true;
    const char* rest = m_view + m_viewPos;
    const size_t left = m_viewEnd - m_viewPos;
    // Cleared before Feed, which would otherwise call TakeView again.
    m_view = nullptr;
    m_viewPos = m_viewEnd = 0;
    return Feed(rest, left);
}

// Looks at the buffer alone. It asks for single bytes until the header is complete, then for the
// rest of that frame; 0 means a whole frame is there.
size_t MessageReader::Wanted() const {
    const size_t have = m_end - m_pos;
    if (have < kHeaderSize) return 1;
    const size_t frame = kHeaderSize + FrameLength(m_buf + m_pos);
    return frame > have ? frame - have : 0;
}

// Splits the gathered text at from: with 100 bytes gathered and from 40, m_message keeps 40 and
// rest gets 60. Gathered, CopyLast and TruncateGathered then treat the two as one text. The
// caller's string must live until the reader lets go of m_rest.
void MessageReader::DivertRest(size_t from, CString* rest, size_t reserve) {
    const size_t have = static_cast<size_t>(m_message.GetLength());
    if (from > have) from = have;
    rest->Empty();
    rest->Preallocate(static_cast<int>(reserve < m_max ? reserve : m_max));
    rest->Append(m_message.GetString() + from, static_cast<int>(have - from));
    m_message.Truncate(static_cast<int>(from));
    m_rest = rest;
}

size_t MessageReader::Gathered() const {
    return static_cast<size_t>(m_message.GetLength()) + (m_rest ? static_cast<size_t>(m_rest->GetLength()) : 0);
}

// Reads across the join: with 2 bytes in rest, the last 5 are 3 from m_message and 2 from rest. n
// must not exceed Gathered().
void MessageReader::CopyLast(char* out, size_t n) const {
    const size_t inRest = m_rest ? static_cast<size_t>(m_rest->GetLength()) : 0;
    const size_t fromRest = n < inRest ? n : inRest;
    const size_t fromMessage = n - fromRest;
    std::memcpy(out, m_message.GetString() + m_message.GetLength() - fromMessage, fromMessage);
    if (fromRest) std::memcpy(out + fromMessage, m_rest->GetString() + inRest - fromRest, fromRest);
}

// With 40 bytes in m_message and 2 in rest, cutting to 41 shortens rest to 1, while cutting to 38
// empties rest and shortens m_message.
void MessageReader::TruncateGathered(size_t n) {
    const size_t inMessage = static_cast<size_t>(m_message.GetLength());
    if (m_rest) {
        if (n >= inMessage) {
            m_rest->Truncate(static_cast<int>(n - inMessage));
            return;
        }
        m_rest->Empty();
    }
    m_message.Truncate(static_cast<int>(n));
}

MessageReader::Result MessageReader::Next() {
    // Errors stick: once one is set, each later call returns it and the feeding methods refuse
    // input.
    if (m_error != kNeedMore) return m_error;
    // The message handed out stays readable until this next call, which is where it is cleared.
    if (m_handedOut) {
        if (m_message.GetString() == m_knownStorage && static_cast<size_t>(m_message.GetLength()) > m_knownBacked)
            m_knownBacked = static_cast<size_t>(m_message.GetLength());
        // Storage of a message up to kKeepBytes serves the next one; a
        // longer one's goes, so that a connection holds no long text
        // between its long messages.
        m_message.Empty();
        if (m_message.GetAllocLength() > static_cast<int>(kKeepBytes)) {
            m_message.FreeExtra();
            // A later allocation could reuse the freed address and be mistaken for storage already
            // backed.
            m_knownStorage = nullptr;
        }
        m_backEnd = 0;
        m_rest = nullptr;
        m_handedOut = false;
    }
    for (;;) {
        // The buffer first (at most the frame that a view completed), then the view.
        const bool inView = m_view && m_pos == m_end;
        const char* const base = inView ? m_view : m_buf;
        // A reference, so that advancing pos below moves the cursor of whichever source is being
        // read.
        size_t& pos = inView ? m_viewPos : m_pos;
        const size_t have = (inView ? m_viewEnd : m_end) - pos;
        if (have < kHeaderSize || have - kHeaderSize < FrameLength(base + pos)) {
            if (inView) {
                // A frame's beginning: kept, so that the caller's bytes may go.
                if (!TakeView()) {
                    m_error = kNoMemory;
                    return kNoMemory;
                }
                continue;
            }
            // The header is reported as soon as it is complete, even if the body is still to come.
            // m_announced keeps the same frame from being reported again once it is whole.
            if (have >= kHeaderSize && !m_announced) {
                m_announced = true;
                if (m_onHeader) m_onHeader(m_onHeaderCtx, FrameLength(m_buf + m_pos));
            }
            if (have == 0 && m_cap > kKeepBytes) {
                m_memory.release(m_buf);
                m_buf = nullptr;
                m_cap = m_pos = m_end = 0;
            }
            return kNeedMore;
        }
        const size_t length = FrameLength(base + pos);
        if (!m_announced && m_onHeader) m_onHeader(m_onHeaderCtx, length);
        m_announced = false;
        const char* frame = base + pos;
        const char* body = frame + kHeaderSize;
        pos += kHeaderSize + length;
        // Text gathered from earlier frames is left as it is.
        if (length == 0) return kEmptyFrame;

        // The frame's text ends at its first NUL; the rest of it is dropped.
        const char* nul = static_cast<const char*>(std::memchr(body, '\0', length));
        const size_t text = nul ? static_cast<size_t>(nul - body) : length;
        const size_t gathered = Gathered();

        // The marker is looked for at the end of the whole gathered text, so
        // it may begin in an earlier frame. Decided before the text grows.
        bool more = false;
        if (gathered + text >= kMarkerSize) {
            char tail[kMarkerSize];
            const size_t fromBody = text < kMarkerSize ? text : kMarkerSize;
            // The bytes the body cannot supply come from text already gathered. If the marker had
            // 6 bytes and this frame brought 2, the other 4 would be read back with CopyLast.
            const size_t fromGathered = kMarkerSize - fromBody;
            CopyLast(tail, fromGathered);
            std::memcpy(tail + fromGathered, body + text - fromBody, fromBody);
            more = std::memcmp(tail, kMarker, kMarkerSize) == 0;
        }
        // Cannot wrap, because more is set only when at least kMarkerSize bytes are there. The
        // marker does not count towards the limit, so a message of exactly m_max bytes passes.
        const size_t after = gathered + text - (more ? kMarkerSize : 0);
        if (after > m_max) {
            m_error = kTooLong;
            m_message.Empty();
            m_message.FreeExtra();
            m_backEnd = 0;
            m_knownStorage = nullptr;
            if (m_rest) m_rest->Empty();
            m_rest = nullptr;
            return kTooLong;
        }
        // The backing figures describe m_message's storage, so they do not apply once text goes to
        // rest.
        if (m_backEnd && !m_rest) BackText(gathered + text);
        if (more) {
            // A marker wholly inside this body is left off the append. Otherwise its beginning was
            // already stored as text and is cut away again: 10 gathered plus 2 new, less a marker
            // of 6, would leave 6.
            if (text >= kMarkerSize) Tail().Append(body, static_cast<int>(text - kMarkerSize));
            else TruncateGathered(after);
            if (m_onFrame) m_onFrame(m_onFrameCtx, frame, kHeaderSize + length, true);
            if (m_hold) {
                m_hold = false;
                // Copied so that the caller's bytes may go while the reader is held. The gathered
                // text stays, and the next call carries on with the same message.
                if (!TakeView()) {
                    m_error = kNoMemory;
                    return kNoMemory;
                }
                return kHeld;
            }
            continue;
        }
        Tail().Append(body, static_cast<int>(text));
        if (m_onFrame) m_onFrame(m_onFrameCtx, frame, kHeaderSize + length, false);
        // Reached when the body starts with a NUL and nothing was gathered before it. m_handedOut
        // stays unset, so m_rest has to be dropped here.
        if (Gathered() == 0) {
            m_rest = nullptr;
            return kEmptyMessage;
        }
        m_handedOut = true;
        return kMessage;
    }
}

}  // namespace tarnframe
