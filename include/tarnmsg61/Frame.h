// Frames: how a message travels on a connection, in both directions.
//
//   offset 0  length, high byte
//   offset 1  length, low byte
//   offset 2  body: `length` message bytes, no terminator
//
// A message is cut into pieces of 30000 bytes; every piece but the last is
// sent as 30000 bytes followed by the marker "<more>" under the length
// 30006, the last (0 to 30000 bytes) without marker.
//
// Everything here is pure: no I/O. The client's blocking socket code, the
// LServer's event loop and the test peers drive the same pieces.
#ifndef TARNMSG61_FRAME_H
#define TARNMSG61_FRAME_H

#include <cstddef>

#include "tarnmsg61/TarnMsgExport.h"
#include "tarnmsg61/CString.h"

namespace tarnframe {

constexpr size_t kPieceSize = 30000;
constexpr size_t kHeaderSize = 2;
constexpr size_t kMarkerSize = 6;
constexpr const char kMarker[] = "<more>";
constexpr size_t kContinuedLength = kPieceSize + kMarkerSize;          // 30006
constexpr size_t kMaxFrameSize = kHeaderSize + kContinuedLength;        // 30008

// Writes one frame: the header for n (+ marker) bytes, the piece, and the
// marker when `more`. n must not exceed kPieceSize. Returns the frame's size.
TARNMSG_API size_t WriteFrame(char* out, const char* piece, size_t n, bool more);

// Cuts one message into its frames, one at a time, into one buffer that
// every frame of the message fits in.
class TARNMSG_API FrameSplitter {
public:
    FrameSplitter(const char* msg, size_t len);
    // The size of the buffer that Next needs: the smaller of the length and
    // kPieceSize, plus header and marker.
    size_t BufferSize() const;
    // True once the last frame has been produced.
    bool Done() const { return m_done; }
    // Writes the next frame into buf and returns its size.
    size_t Next(char* buf);

private:
    const char* m_msg;
    size_t m_left;
    bool m_done = false;
    size_t m_bufferSize;
};

// Cuts one message into its frames as pieces for gathered writes, without
// copying the text: per frame its two header bytes, its piece of the text,
// and the marker when more follows. The message may be given in parts (a
// sender's head, the host's text, the end), which the frames cross as if
// they were one text. The pieces point into the parts, into constants and
// into this object, so they stay valid while all of them live.
class TARNMSG_API FramePieces {
public:
    struct Piece {
        const char* p;
        size_t n;
    };
    static constexpr size_t kMaxParts = 3;
    // A frame's text may come from every part: header, parts, marker.
    static constexpr size_t kPiecesPerFrame = kMaxParts + 2;

    FramePieces(const char* msg, size_t len);
    // At most kMaxParts parts, copied (not their bytes).
    FramePieces(const Piece* parts, size_t count);
    // How many frames the whole message takes.
    size_t Frames() const { return m_frames; }
    bool Done() const { return m_done; }
    // The pieces of up to maxFrames next frames into out, which has room for
    // kPiecesPerFrame per frame. Returns the number of pieces; *bytes gets
    // their total.
    size_t Next(Piece* out, size_t maxFrames, size_t* bytes);

private:
    void Add(const Piece* parts, size_t count);
    // Up to n bytes of text from the parts as pieces into out; returns how many.
    size_t Take(size_t n, Piece* out);

    Piece m_parts[kMaxParts] = {};
    size_t m_count = 0;
    size_t m_part = 0;  // the part the text goes on in, and how far it is used
    size_t m_used = 0;
    size_t m_left = 0;  // text bytes still to go
    size_t m_frames = 1;
    bool m_done = false;
    char m_lastHeader[kHeaderSize] = {};
};

// Fresh storage for a long text is backed ahead of the text a step at a
// time (few calls, none long: fresh memory costs about 2 us a page):
// backs the step after `backedTo` of [base, base + end) with `prefault`,
// from a page before it so that the page the last step ended in is
// covered, and returns how far it is backed now.
TARNMSG_API size_t BackStep(void (*prefault)(void*, size_t), char* base, size_t backedTo, size_t end);

// All frames of one message, back to back: the size, and the writer.
TARNMSG_API size_t EncodedSize(size_t len);
TARNMSG_API void EncodeMessage(const char* msg, size_t len, char* out);

// The bound on one message, the same at both ends of a connection: a
// message whose text grows past it ends the link.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;

// Reads messages off a byte stream: it is fed the bytes as they arrive and
// asked for the next complete message, and keeps whatever it needs between
// calls. A message is gathered from its frames by the reassembly rule: a
// frame's body counts up to its first NUL, and when the gathered text ends
// in the marker the marker is removed and the message goes on in the next
// frame. The reader owns its buffers and reuses them from message to
// message; every length is checked against the bound before the text
// grows. Pure: no I/O, no locks; one reader per connection.
class TARNMSG_API MessageReader {
public:
    enum Result {
        kMessage,       // Message() holds a complete, non-empty message
        kNeedMore,      // every byte fed is used up: feed more
        // The frame rules' two ways of ending a link; each user decides what
        // to do with them, and the reader can go on after either.
        kEmptyFrame,    // a frame of length 0; the message being gathered is kept
        kEmptyMessage,  // a complete message whose text is empty
        // Errors: sticky, every later Next gives the same.
        kTooLong,       // the message grew past the bound
        kNoMemory,      // fed bytes could not be stored
        // Only after Hold: the frame just reported went on into the message,
        // the bytes fed after it are kept; Next goes on with them.
        kHeld
    };

    // Where the reader's byte buffer comes from (else malloc and free).
    // The message text is a CString and grows as CString does. `prefault`,
    // when set, is given the text's storage ahead of the text, a step at a
    // time, for a message whose length was reserved (ReserveMessage), so
    // that fresh storage is backed by the system in a few calls instead of
    // a fault per page, and never all at once.
    struct Memory {
        void* (*alloc)(size_t);
        void (*release)(void*);
        void (*prefault)(void*, size_t);
    };

    explicit MessageReader(size_t maxMessageBytes);
    MessageReader(size_t maxMessageBytes, Memory memory);
    ~MessageReader();
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // Takes a copy of the bytes. False when they cannot be stored; the
    // reader then reports kNoMemory.
    bool Feed(const char* p, size_t n);
    // The same, but whole frames are read where they are, without a copy:
    // the bytes must stay as they are until Next has returned kNeedMore
    // (or an error), or until the next Feed. What is left of them then, the
    // beginning of a frame, is copied.
    bool FeedInPlace(const char* p, size_t n);
    // The next event from the bytes fed so far. Throws std::bad_alloc when
    // the message text cannot grow (the reader is then of no further use).
    Result Next();
    // After kMessage: the message, NUL-terminated, until the next Next. Its
    // storage serves the next message when it is at most 256 KiB; a longer
    // one's is released at the next Next.
    CString& Message() { return m_message; }

    // The bound on one message.
    size_t Max() const { return m_max; }
    // The message being gathered will be n bytes long (a relay knows it
    // from its beginning): its text is given the room at once instead of
    // growing step by step. At most the bound.
    void ReserveMessage(size_t n);
    // The rest of the message being gathered goes to *rest instead of
    // Message(), so that a receiver who has read the message's beginning
    // gathers the rest where it wants it, without a copy at the end: the
    // gathered text from offset `from` on is moved to *rest now (emptied
    // first, with room for `reserve` bytes), and later frames' text joins
    // *rest. The reassembly rule and the bound apply to the two together.
    // Once the message is complete Message() holds the text before `from`
    // (shorter only if a marker crossing into it was removed) and *rest the
    // rest, until the next Next. Only while a message is being gathered,
    // e.g. from OnFrame; *rest must outlive the message.
    void DivertRest(size_t from, CString* rest, size_t reserve);
    // The message being gathered, or the one just complete, goes on in a
    // diverted rest.
    bool Diverted() const { return m_rest != nullptr; }
    // Part of a frame is in, the rest still to come.
    bool InFrame() const { return m_end != m_pos; }
    // Bytes still missing from the frame being read: 1 while its header is
    // incomplete, else what its body lacks.
    size_t Wanted() const;
    // From OnFrame, for a frame that the message goes on after: Next
    // returns kHeld once this frame has joined the message, and keeps what
    // was fed after it (a copy, so the caller's bytes may go) until a
    // later Next reads on, so that the owner can decide whether to take
    // the rest of the message now or later.
    void Hold() { m_hold = true; }
    // Called once per frame as soon as its header is in (for tracing).
    void OnFrameHeader(void (*fn)(void* ctx, size_t length), void* ctx) {
        m_onHeader = fn;
        m_onHeaderCtx = ctx;
    }
    // Called once per frame of non-zero length, once its text has joined
    // Message(): the frame's bytes as they came (header included) and
    // whether the message goes on. A relay can pass frames on from here;
    // the bytes are valid during the call only.
    void OnFrame(void (*fn)(void* ctx, const char* frame, size_t size, bool more), void* ctx) {
        m_onFrame = fn;
        m_onFrameCtx = ctx;
    }

private:
    bool Reserve(size_t n);
    bool TakeView();
    // Backs the reserved text's storage up to `upTo` bytes, in steps.
    void BackText(size_t upTo);
    // The gathered text is Message() followed by the diverted rest, if any.
    size_t Gathered() const;
    CString& Tail() { return m_rest ? *m_rest : m_message; }
    void CopyLast(char* out, size_t n) const;
    void TruncateGathered(size_t n);

    size_t m_max;
    Memory m_memory;
    char* m_buf = nullptr;  // fed bytes; [m_pos, m_end) not used yet
    size_t m_cap = 0;
    size_t m_pos = 0;
    size_t m_end = 0;
    // Bytes read in place (FeedInPlace); [m_viewPos, m_viewEnd) not used yet.
    const char* m_view = nullptr;
    size_t m_viewPos = 0, m_viewEnd = 0;
    bool m_announced = false;  // the current frame's header was reported
    bool m_hold = false;       // Hold was called for the frame being reported
    bool m_handedOut = false;  // m_message is a delivered message
    Result m_error = kNeedMore;
    CString m_message;
    size_t m_backedTo = 0;  // of the reserved text, backed so far, and its end (0: none)
    size_t m_backEnd = 0;
    // The text's storage, and how much of it is known to be backed (written
    // or backed for an earlier message), so that reused storage is not
    // asked about again.
    const char* m_knownStorage = nullptr;
    size_t m_knownBacked = 0;
    CString* m_rest = nullptr;
    void (*m_onHeader)(void*, size_t) = nullptr;
    void* m_onHeaderCtx = nullptr;
    void (*m_onFrame)(void*, const char*, size_t, bool) = nullptr;
    void* m_onFrameCtx = nullptr;
};

}  // namespace tarnframe

#endif
