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
// Everything here is pure: no I/O. The client's blocking socket code and
// the LServer's event loop drive the same pieces.
#ifndef TARNMSG61_FRAME_H
#define TARNMSG61_FRAME_H

#include <cstddef>

#include "TarnExport.h"
#include "platform/CString.h"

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

// All frames of one message, back to back: the size, and the writer.
TARNMSG_API size_t EncodedSize(size_t len);
TARNMSG_API void EncodeMessage(const char* msg, size_t len, char* out);

// Cuts a byte stream into frames. The caller reads the bytes and owns the
// body buffers: after kHeader it hands in a buffer of Length() + 1 bytes,
// after kFrame it takes the filled buffer back, with a NUL behind the body.
class TARNMSG_API FrameDecoder {
public:
    enum Event {
        kNeedMore,  // every byte given was used; no event
        kHeader,    // a length is in: call SetBody before feeding again
        kFrame      // a whole frame is in: call TakeBody
    };

    // Uses bytes from [p, p + n) until an event happens or none is left;
    // *used receives how many were used. n may be 0 (after SetBody with a
    // length of 0 that gives kFrame at once).
    Event Feed(const char* p, size_t n, size_t* used);
    size_t Length() const { return m_length; }
    void SetBody(char* buf);
    char* TakeBody();
    // Bytes still needed before the next event: 1 while reading the header,
    // else the missing body bytes.
    size_t Wanted() const;
    // Back to the start of a frame; a body buffer not yet taken is
    // forgotten (its owner releases it).
    void Reset();

private:
    enum State { kHigh, kLow, kAwaitBody, kBody, kDone };
    State m_state = kHigh;
    size_t m_length = 0;
    size_t m_have = 0;
    char* m_body = nullptr;
};

// The reassembly rule. Appends a frame's body to the accumulated text as a
// NUL-terminated text (only the bytes before its first NUL count), then
// looks at the last six characters of the whole accumulated text: when they
// are the marker they are removed and the result is true (the message goes
// on in the next frame); otherwise the accumulated text is a whole message.
TARNMSG_API bool AppendFrameText(CString& acc, const char* body);

}  // namespace tarnframe

#endif
