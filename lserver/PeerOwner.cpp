#include "PeerOwner.h"

#include "platform/Platform.h"

namespace lsrv {

PeerOwner SocketOwner(std::intptr_t nativeSocket, unsigned long* owner) {
    switch (plat::TcpPeerOwner(nativeSocket, owner)) {
    case plat::PEER_OWN_USER: return PeerOwner::kOurs;
    case plat::PEER_OTHER_USER: return PeerOwner::kOther;
    case plat::PEER_CHECK_UNAVAILABLE: return PeerOwner::kUnavailable;
    default: return PeerOwner::kUnknown;
    }
}

unsigned UsableProcessors() { return plat::UsableProcessors(); }

}  // namespace lsrv
