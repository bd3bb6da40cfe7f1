// What the LServer's network side needs of its system beyond Asio: gathered
// non-blocking writes, the machine's own addresses, the listening socket's
// options and the requests to stop. Implemented per platform.
#ifndef TARN_PROGRAMS_NETSYS_H
#define TARN_PROGRAMS_NETSYS_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sys.h"

namespace sys {

enum class SendStatus { kSent, kWouldBlock, kInterrupted, kFailed };

// One non-blocking write of the pieces, in order, in one system call; never
// raises SIGPIPE. kSent sets *sent (maybe short of the total); kFailed sets
// *error.
SendStatus SendGathered(asio::ip::tcp::socket::native_handle_type socket, const Piece* pieces, size_t count,
                        size_t* sent, std::string* error);

// This machine's interface addresses now.
std::vector<asio::ip::address> InterfaceAddresses();

// Options of the open listening socket before it binds: the port can be
// bound again at once after an LServer exits, and never by two at a time.
void PrepareListener(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec);

// Raises the soft limit on open descriptors to the hard one (every client
// is one). DescriptorLimit: the soft limit now, 0 where there is none.
void RaiseDescriptorLimit();
unsigned long long DescriptorLimit();
// Whether an accept failed for want of descriptors.
bool OutOfDescriptors(const asio::error_code& ec);

// A descriptor held back for the moment the process runs out: given up to
// accept one waiting connection and close it at once, then taken back, so
// that clients see their link end instead of hanging in the backlog.
class DescriptorReserve {
public:
    DescriptorReserve();
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    // False when there was no reserve or no connection waiting.
    bool CloseOneWaiting(asio::ip::tcp::acceptor& acceptor);

private:
    long long m_handle = -1;
};

// Writes to a peer that has gone must fail, not end the process.
void IgnoreBrokenPipe();

// Calls onStop on the io thread, once, when the user or the system asks
// the program to end (SIGINT or SIGTERM; a console control event on
// Windows), with what asked ("signal 15", "console event 0").
class StopRequests {
public:
    StopRequests(asio::io_context& io, std::function<void(const std::string& what)> onStop);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace sys

#endif
