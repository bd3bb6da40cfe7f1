// Internal to the platform layer: the hook through which the test variant
// makes a call fail. In production builds every hook expands to nothing.
#ifndef PLATFORM_FAULTPOINT_H
#define PLATFORM_FAULTPOINT_H

#include "platform/Platform.h"

namespace plat {
namespace detail {

// The calling thread's last error, shared by GetLastError and
// WSAGetLastError as on Windows.
void SetError(DWORD code);

// Start-ups of the socket layer not yet matched by a clean-up.
int OpenStartups();

}  // namespace detail
}  // namespace plat

#ifdef TARNPLAT_FAULTS
#include "platform/Faults.h"

namespace plat {
namespace faults {
namespace detail {

// Counts the call; true when a rule makes it fail, with the error to report.
// For sends, *shortBytes is set to the byte count a ShortSend rule allows
// this call (or -1 when none applies).
bool Check(Call call, int* error, int* shortBytes = nullptr);
// The address that replaces every resolved one, or 0.
std::uint32_t SubstituteAddress();
// True when a test has fixed what SocketPeerOwner answers.
bool PeerOwnerOverride(int* result, unsigned long* owner);
// Records a pause; true when it should return at once.
bool RecordSleep(DWORD ms);

}  // namespace detail
}  // namespace faults
}  // namespace plat

// Fails the enclosing call as the real one would: last error, return value.
#define PLAT_FAULT_POINT(call, failValue)                                 \
    do {                                                                  \
        int plat_fault_error_ = 0;                                        \
        if (::plat::faults::detail::Check(::plat::faults::Call::call,     \
                                          &plat_fault_error_)) {          \
            ::plat::detail::SetError(static_cast<::plat::DWORD>(plat_fault_error_)); \
            return failValue;                                             \
        }                                                                 \
    } while (0)
// The fault point of send: a rule may also let only `shortBytes` bytes
// through (left at -1 when none applies).
#define PLAT_SEND_FAULT_POINT(shortBytes)                                 \
    do {                                                                  \
        int plat_fault_error_ = 0;                                        \
        if (::plat::faults::detail::Check(::plat::faults::Call::send,     \
                                          &plat_fault_error_, &(shortBytes))) { \
            ::plat::detail::SetError(static_cast<::plat::DWORD>(plat_fault_error_)); \
            return SOCKET_ERROR;                                          \
        }                                                                 \
    } while (0)
// The fault point of SocketPeerOwner: a rule may fail it, or a test may
// have fixed its answer.
#define PLAT_PEER_OWNER_FAULT_POINT(pOwner)                                \
    do {                                                                  \
        PLAT_FAULT_POINT(SocketPeerOwner, PEER_OWNER_UNKNOWN);            \
        int plat_peer_result_ = 0;                                        \
        unsigned long plat_peer_owner_ = 0;                               \
        if (::plat::faults::detail::PeerOwnerOverride(&plat_peer_result_, &plat_peer_owner_)) { \
            if (pOwner) *(pOwner) = plat_peer_owner_;                     \
            return plat_peer_result_;                                     \
        }                                                                 \
    } while (0)
#else
#define PLAT_PEER_OWNER_FAULT_POINT(pOwner) \
    do {                                    \
    } while (0)
#define PLAT_FAULT_POINT(call, failValue) \
    do {                                  \
    } while (0)
#define PLAT_SEND_FAULT_POINT(shortBytes) \
    do {                                  \
    } while (0)
#endif

#endif
