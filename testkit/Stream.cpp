/*
 * Moves bytes between a socket and callers who want exact bytes or whole messages. Fill is the one
 * place that receives: it appends to m_pending, and the readers take from its front, so bytes
 * beyond one request wait for the next. Peer adds a listening socket, and each connection it
 * accepts goes through Adopt, which replaces the current one.
 */
#include "testkit/Stream.h"

#include <cerrno>
#include <stdexcept>

#include "Sock.h"
#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"
#include "tarnmsg61/Frame.h"
#include "testkit/Codec.h"
#if !defined(_WIN32)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include "testkit/ProcInfo.h"
#endif

namespace tk {

Stream::~Stream() { Close(); }

// Takes ownership of the descriptor. The flag and the buffer are reset so that nothing of the
// previous connection shows up in the new one.
void Stream::Adopt(long long fd) {
    Close();
    m_fd = fd;
    m_closed = false;
    m_pending.clear();
    sock::NoDelay(fd);
}

// Leaves m_closed and m_pending alone: the flag speaks of the other end only, and bytes already
// received can still be read. The -1 makes a second call do nothing.
void Stream::Close() {
    if (m_fd >= 0) sock::Close(m_fd);
    m_fd = -1;
}

bool Stream::Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        if (m_fd < 0) return false;
        // send may take only part of the bytes, so the loop goes on from off with the rest.
        auto n = ::send(sock::N(m_fd), bytes.data() + off, static_cast<int>(bytes.size() - off), sock::kNoSignal);
#if !defined(_WIN32)
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool Stream::WriteMessage(const std::string& text) {
    std::string out(tarnframe::EncodedSize(text.size()), '\0');
    tarnframe::EncodeMessage(text.data(), text.size(), &out[0]);
    return Write(out);
}

// False means a time-out, an end or a receive error; the last two also set m_closed, after which
// no further receive is tried.
bool Stream::Fill(Ms bound) {
    if (m_fd < 0 || m_closed || !sock::Readable(m_fd, bound)) return false;
    char buf[65536];
    auto n = ::recv(sock::N(m_fd), buf, sizeof buf, 0);
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    m_pending.append(buf, static_cast<size_t>(n));
    return true;
}

bool Stream::ReadBytes(size_t n, std::string* out, Ms bound) {
    const auto end = Clock::now() + bound;
    // On a time-out the bytes received so far stay in m_pending for the next call.
    while (m_pending.size() < n) {
        Ms left = Left(end);
        if (left.count() == 0 || !Fill(left)) return false;
    }
    *out = m_pending.substr(0, n);
    m_pending.erase(0, n);
    return true;
}

bool Stream::ReadMessage(std::string* text, Ms bound) {
    const auto end = Clock::now() + bound;
    // Whole frames of what has arrived, none taken until the message is
    // complete: a time-out leaves every byte for the next call, and no byte
    // after the message leaves m_pending.
    tarnframe::MessageReader reader(tarnframe::kMaxMessageBytes);
    // Counts the bytes already fed to the reader. It stays valid across Fill, which only appends;
    // after a time-out the next call feeds a new reader from the start.
    size_t off = 0;
    for (;;) {
        while (m_pending.size() - off >= tarnframe::kHeaderSize) {
            // The frame's length is big-endian: bytes 0x01 0x02 give 258, and the whole frame is
            // that plus the header.
            const size_t len = (static_cast<unsigned char>(m_pending[off]) << 8) |
                               static_cast<unsigned char>(m_pending[off + 1]);
            const size_t frame = tarnframe::kHeaderSize + len;
            // Only part of this frame is here, so leave the inner loop to receive more.
            if (m_pending.size() - off < frame) break;
            reader.Feed(m_pending.data() + off, frame);
            off += frame;
            const auto r = reader.Next();
            if (r == tarnframe::MessageReader::kNeedMore) continue;
            if (r == tarnframe::MessageReader::kMessage)
                text->assign(reader.Message().GetString(), static_cast<size_t>(reader.Message().GetLength()));
            else text->clear();  // an empty message or frame
            m_pending.erase(0, off);
            // An empty message returns true with empty text; one that is too long or ran out of
            // memory returns false, though its frames so far are consumed.
            return r != tarnframe::MessageReader::kTooLong && r != tarnframe::MessageReader::kNoMemory;
        }
        const Ms left = Left(end);
        if (left.count() == 0 || !Fill(left)) return false;
    }
}

// Bytes left over from earlier reads count as noise at once. Bytes that arrive during the wait
// stay in m_pending for a later read.
bool Stream::Silent(Ms within) {
    if (!m_pending.empty()) return false;
    return !Fill(within);
}

bool Stream::WaitClosed(Ms bound) {
    const auto end = Clock::now() + bound;
    while (!m_closed) {
        Ms left = Left(end);
        if (left.count() == 0 || m_fd < 0) return false;
        // The result is not needed: the loop tests m_closed, which Fill sets at the end of the
        // link.
        Fill(left);
        m_pending.clear();
    }
    return true;
}

#if !defined(_WIN32)
bool Stream::WaitTakenIn(Ms bound) const {
    sockaddr_in self{}, other{};
    socklen_t a = sizeof self, b = sizeof other;
    if (m_fd < 0 || ::getsockname(sock::N(m_fd), reinterpret_cast<sockaddr*>(&self), &a) != 0 ||
        ::getpeername(sock::N(m_fd), reinterpret_cast<sockaddr*>(&other), &b) != 0)
        return false;
    return WaitUntil(
        [&] {
            int unacked = -1;
            long tx = 0, rx = -1;
            // Checked before the receive queue, since an empty queue proves nothing while our
            // bytes are still on their way.
            if (::ioctl(sock::N(m_fd), SIOCOUTQ, &unacked) != 0 || unacked != 0) return false;
            // The ends are swapped, because the queue wanted belongs to the other end's socket,
            // whose local address is our remote one.
            return TcpQueues(other.sin_addr.s_addr, ntohs(other.sin_port), self.sin_addr.s_addr,
                             ntohs(self.sin_port), &tx, &rx) &&
                   rx == 0;
        },
        bound);
}
#endif

// ---- Peer --------------------------------------------------------------------

Peer::Peer(std::uint32_t addrNet) : Peer(PortHold(addrNet)) {}

// The descriptor passes from the hold to m_listen only once listening has succeeded; on a throw it
// still belongs to the hold.
Peer::Peer(PortHold&& held) {
    m_port = held.Port();
    if (!held.Listen()) throw std::runtime_error("cannot listen on port " + std::to_string(m_port));
    m_listen = held.Release();
}

Peer::~Peer() { StopListening(); }

void Peer::StopListening() {
    if (m_listen >= 0) sock::Close(m_listen);
    m_listen = -1;
}

// Drops the current connection first, even if no new one comes. Waiting for readability gives the
// bound that a plain accept lacks.
bool Peer::Accept(Ms bound) {
    Close();
    if (m_listen < 0 || !sock::Readable(m_listen, bound)) return false;
#if defined(_WIN32)
    long long c = sock::Wrap(::accept(sock::N(m_listen), nullptr, nullptr));
#else
    long long c = sock::Wrap(::accept4(sock::N(m_listen), nullptr, nullptr, SOCK_CLOEXEC));
#endif
    if (c < 0) return false;
    Adopt(c);
    return true;
}

bool Peer::WriteBroadcast(const std::string& text) { return WriteMessage(BuildText(BCMSG_BROADCAST, {text})); }
bool Peer::WriteState(const std::string& word) { return WriteMessage(BuildText(BCMSG_STATE, {word})); }

}  // namespace tk
