// Internal to the POSIX platform layer.
#ifndef PLATFORM_POSIX_INTERNAL_H
#define PLATFORM_POSIX_INTERNAL_H

#include "platform/Platform.h"

namespace plat {
namespace detail {

// The Windows codes for an errno value, from the one table of this layer.
int WsaFromErrno(int err);
DWORD Win32FromErrno(int err);

}  // namespace detail
}  // namespace plat

#endif
