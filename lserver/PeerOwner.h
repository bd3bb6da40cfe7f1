// Who owns the other end of an accepted connection, asked of the system.
// Apart from the rest of the LServer: the platform layer's names would
// clash with the socket headers that Asio brings in.
#ifndef LSERVER_PEEROWNER_H
#define LSERVER_PEEROWNER_H

#include <cstdint>

namespace lsrv {

enum class PeerOwner { kOurs, kOther, kUnknown, kUnavailable };

// For a connected socket of the system (Asio's native handle). *owner
// receives the other user's id (a uid on POSIX) when kOther.
PeerOwner SocketOwner(std::intptr_t nativeSocket, unsigned long* owner);

// The processors this process may run on (its affinity), from the same
// platform layer; kept here, apart from the system headers of the rest.
unsigned UsableProcessors();

}  // namespace lsrv

#endif
