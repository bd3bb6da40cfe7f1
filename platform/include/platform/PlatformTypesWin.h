// Windows-shaped types and constants of the platform layer, for Windows:
// the real ones from the Winsock 2 and Win32 headers.
//
// Those headers make many of the names macros (TRUE, INFINITE, AF_INET,
// WSAECONNRESET, ...), which would turn plat::TRUE into plat::1. Each such
// macro is replaced here by a C++ constant of the same name and value, at
// global scope (so code written against the headers still compiles) and in
// namespace plat. Code that needs the names as preprocessor macros (#if,
// token pasting) defines TARN_KEEP_WINDOWS_MACROS before including any
// header of ours; it then gets the types and calls, but no plat:: constants.
#ifndef PLATFORM_PLATFORMTYPESWIN_H
#define PLATFORM_PLATFORMTYPESWIN_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

// Generic-text aliases (SearchPath -> SearchPathA) rename any identifier of
// that name, ours included; the tests have a SearchPath of their own.
#undef SearchPath

namespace plat {

using ::BOOL;
using ::BYTE;
using ::WORD;
using ::DWORD;
using ::HANDLE;
using ::SOCKET;
using ::LPTHREAD_START_ROUTINE;

using ::WSADATA;
using ::WSABUF;
using ::sockaddr;
using ::in_addr;
using ::sockaddr_in;
using ::hostent;
using ::STARTUPINFOA;
using ::PROCESS_INFORMATION;

// The fields take 2 + 2 + 4 + 8 bytes. The POSIX header makes the same check, so code that passes
// 16 as the address length holds on both platforms, and a changed packing setting stops the build
// here.
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");

}  // namespace plat

#ifndef TARN_KEEP_WINDOWS_MACROS

// The macros' values, taken while they are still macros.
namespace tarnplat_macro_values {
// The trailing underscore keeps the preprocessor off the new name while FALSE on the right still
// expands to its value. The order is fixed: capture here, then #undef, then define the constant,
// then bring it into plat. Without the #undef, the later definition of FALSE would read as a
// constant named 0 and fail to compile. A new name therefore needs an entry in all four lists, and
// one in the POSIX header if shared code uses it.
constexpr ::BOOL FALSE_ = FALSE;
constexpr ::BOOL TRUE_ = TRUE;
// Must keep the type SOCKET, which is 64 bits wide on 64-bit Windows. Stored in a 32-bit unsigned
// type it would become 0xFFFFFFFF and no longer equal a failed socket's value.
constexpr ::SOCKET INVALID_SOCKET_ = INVALID_SOCKET;
constexpr int SOCKET_ERROR_ = SOCKET_ERROR;
constexpr int AF_INET_ = AF_INET;
constexpr int SOCK_STREAM_ = SOCK_STREAM;
// The macro is an expression, not a plain number: 0x40000000 for a result passed out, the 4 bytes
// of a u_long shifted to 0x00040000, 'f' as 0x6600 and 127 as 0x7F, together 0x4004667F. That is
// the literal the POSIX header uses. It is a long because ioctlsocket takes its command as one.
constexpr long FIONREAD_ = FIONREAD;
constexpr ::DWORD CREATE_SUSPENDED_ = CREATE_SUSPENDED;
constexpr ::DWORD DETACHED_PROCESS_ = DETACHED_PROCESS;
constexpr ::DWORD NORMAL_PRIORITY_CLASS_ = NORMAL_PRIORITY_CLASS;
constexpr ::DWORD INFINITE_ = INFINITE;
// This macro is built from another Windows macro. Storing the computed value means the constant
// does not depend on that one later.
constexpr ::DWORD WAIT_OBJECT_0_ = WAIT_OBJECT_0;
constexpr ::DWORD WAIT_TIMEOUT_ = WAIT_TIMEOUT;
constexpr ::DWORD WAIT_FAILED_ = WAIT_FAILED;
// The headers write the error codes as signed long literals. Storing them as DWORD, the return
// type of GetLastError, avoids comparisons between signed and unsigned values.
constexpr ::DWORD ERROR_FILE_NOT_FOUND_ = ERROR_FILE_NOT_FOUND;
constexpr ::DWORD ERROR_TOO_MANY_OPEN_FILES_ = ERROR_TOO_MANY_OPEN_FILES;
constexpr ::DWORD ERROR_ACCESS_DENIED_ = ERROR_ACCESS_DENIED;
constexpr ::DWORD ERROR_INVALID_HANDLE_ = ERROR_INVALID_HANDLE;
constexpr ::DWORD ERROR_NOT_ENOUGH_MEMORY_ = ERROR_NOT_ENOUGH_MEMORY;
constexpr ::DWORD ERROR_BAD_FORMAT_ = ERROR_BAD_FORMAT;
constexpr ::DWORD ERROR_INVALID_PARAMETER_ = ERROR_INVALID_PARAMETER;
// The socket codes are int, the return type of WSAGetLastError. The values run from 10004 to
// 11004, so nothing is lost in the conversion.
constexpr int WSAEINTR_ = WSAEINTR;
constexpr int WSAEBADF_ = WSAEBADF;
constexpr int WSAEACCES_ = WSAEACCES;
constexpr int WSAEFAULT_ = WSAEFAULT;
constexpr int WSAEINVAL_ = WSAEINVAL;
constexpr int WSAEMFILE_ = WSAEMFILE;
constexpr int WSAEWOULDBLOCK_ = WSAEWOULDBLOCK;
constexpr int WSAEINPROGRESS_ = WSAEINPROGRESS;
constexpr int WSAEALREADY_ = WSAEALREADY;
constexpr int WSAENOTSOCK_ = WSAENOTSOCK;
constexpr int WSAEMSGSIZE_ = WSAEMSGSIZE;
constexpr int WSAEPROTONOSUPPORT_ = WSAEPROTONOSUPPORT;
constexpr int WSAESOCKTNOSUPPORT_ = WSAESOCKTNOSUPPORT;
constexpr int WSAEOPNOTSUPP_ = WSAEOPNOTSUPP;
constexpr int WSAEAFNOSUPPORT_ = WSAEAFNOSUPPORT;
constexpr int WSAEADDRINUSE_ = WSAEADDRINUSE;
constexpr int WSAEADDRNOTAVAIL_ = WSAEADDRNOTAVAIL;
constexpr int WSAENETDOWN_ = WSAENETDOWN;
constexpr int WSAENETUNREACH_ = WSAENETUNREACH;
constexpr int WSAECONNABORTED_ = WSAECONNABORTED;
constexpr int WSAECONNRESET_ = WSAECONNRESET;
constexpr int WSAENOBUFS_ = WSAENOBUFS;
constexpr int WSAEISCONN_ = WSAEISCONN;
constexpr int WSAENOTCONN_ = WSAENOTCONN;
constexpr int WSAESHUTDOWN_ = WSAESHUTDOWN;
constexpr int WSAETIMEDOUT_ = WSAETIMEDOUT;
constexpr int WSAECONNREFUSED_ = WSAECONNREFUSED;
constexpr int WSAEHOSTUNREACH_ = WSAEHOSTUNREACH;
constexpr int WSASYSNOTREADY_ = WSASYSNOTREADY;
constexpr int WSAVERNOTSUPPORTED_ = WSAVERNOTSUPPORTED;
constexpr int WSANOTINITIALISED_ = WSANOTINITIALISED;
constexpr int WSAHOST_NOT_FOUND_ = WSAHOST_NOT_FOUND;
constexpr int WSATRY_AGAIN_ = WSATRY_AGAIN;
constexpr int WSANO_RECOVERY_ = WSANO_RECOVERY;
constexpr int WSANO_DATA_ = WSANO_DATA;
}  // namespace tarnplat_macro_values

#undef FALSE
#undef TRUE
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef AF_INET
#undef SOCK_STREAM
#undef FIONREAD
#undef CREATE_SUSPENDED
#undef DETACHED_PROCESS
#undef NORMAL_PRIORITY_CLASS
#undef INFINITE
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WAIT_FAILED
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_TOO_MANY_OPEN_FILES
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_BAD_FORMAT
#undef ERROR_INVALID_PARAMETER
#undef WSAEINTR
#undef WSAEBADF
#undef WSAEACCES
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAEMFILE
#undef WSAEWOULDBLOCK
#undef WSAEINPROGRESS
#undef WSAEALREADY
#undef WSAENOTSOCK
#undef WSAEMSGSIZE
#undef WSAEPROTONOSUPPORT
#undef WSAESOCKTNOSUPPORT
#undef WSAEOPNOTSUPP
#undef WSAEAFNOSUPPORT
#undef WSAEADDRINUSE
#undef WSAEADDRNOTAVAIL
#undef WSAENETDOWN
#undef WSAENETUNREACH
#undef WSAECONNABORTED
#undef WSAECONNRESET
#undef WSAENOBUFS
#undef WSAEISCONN
#undef WSAENOTCONN
#undef WSAESHUTDOWN
#undef WSAETIMEDOUT
#undef WSAECONNREFUSED
#undef WSAEHOSTUNREACH
#undef WSASYSNOTREADY
#undef WSAVERNOTSUPPORTED
#undef WSANOTINITIALISED
#undef WSAHOST_NOT_FOUND
#undef WSATRY_AGAIN
#undef WSANO_RECOVERY
#undef WSANO_DATA

// From here on the names are ordinary constants, and #if no longer sees them: an unknown name
// counts as 0 there, so #if TRUE would be silently false. A header included later that defines
// TRUE when it finds no such macro would bring the macro back and break plat::TRUE again.
// Constants at namespace scope have internal linkage, so many source files can include this header
// without clashing at link time.
constexpr ::BOOL FALSE = tarnplat_macro_values::FALSE_;
// Many Win32 calls promise only a nonzero result for success. A result of 2 is a success but does
// not equal TRUE, so test for nonzero or against FALSE.
constexpr ::BOOL TRUE = tarnplat_macro_values::TRUE_;
constexpr ::SOCKET INVALID_SOCKET = tarnplat_macro_values::INVALID_SOCKET_;
constexpr int SOCKET_ERROR = tarnplat_macro_values::SOCKET_ERROR_;
// Global scope also serves macros that remain defined and expand to one of these names. PF_INET,
// for one, expands to AF_INET and now finds this constant.
constexpr int AF_INET = tarnplat_macro_values::AF_INET_;
constexpr int SOCK_STREAM = tarnplat_macro_values::SOCK_STREAM_;
constexpr long FIONREAD = tarnplat_macro_values::FIONREAD_;
constexpr ::DWORD CREATE_SUSPENDED = tarnplat_macro_values::CREATE_SUSPENDED_;
constexpr ::DWORD DETACHED_PROCESS = tarnplat_macro_values::DETACHED_PROCESS_;
constexpr ::DWORD NORMAL_PRIORITY_CLASS = tarnplat_macro_values::NORMAL_PRIORITY_CLASS_;
constexpr ::DWORD INFINITE = tarnplat_macro_values::INFINITE_;
// Zero means that the wait succeeded, so a wait result must be compared with this name and not
// tested as a BOOL. After a wait on several objects, the result is this value plus the index of
// the object that ended it.
constexpr ::DWORD WAIT_OBJECT_0 = tarnplat_macro_values::WAIT_OBJECT_0_;
constexpr ::DWORD WAIT_TIMEOUT = tarnplat_macro_values::WAIT_TIMEOUT_;
// Has the same bits as INFINITE, but this one is a result and the other a timeout argument, so the
// two do not meet in one comparison.
constexpr ::DWORD WAIT_FAILED = tarnplat_macro_values::WAIT_FAILED_;
constexpr ::DWORD ERROR_FILE_NOT_FOUND = tarnplat_macro_values::ERROR_FILE_NOT_FOUND_;
constexpr ::DWORD ERROR_TOO_MANY_OPEN_FILES = tarnplat_macro_values::ERROR_TOO_MANY_OPEN_FILES_;
constexpr ::DWORD ERROR_ACCESS_DENIED = tarnplat_macro_values::ERROR_ACCESS_DENIED_;
constexpr ::DWORD ERROR_INVALID_HANDLE = tarnplat_macro_values::ERROR_INVALID_HANDLE_;
constexpr ::DWORD ERROR_NOT_ENOUGH_MEMORY = tarnplat_macro_values::ERROR_NOT_ENOUGH_MEMORY_;
constexpr ::DWORD ERROR_BAD_FORMAT = tarnplat_macro_values::ERROR_BAD_FORMAT_;
constexpr ::DWORD ERROR_INVALID_PARAMETER = tarnplat_macro_values::ERROR_INVALID_PARAMETER_;
constexpr int WSAEINTR = tarnplat_macro_values::WSAEINTR_;
constexpr int WSAEBADF = tarnplat_macro_values::WSAEBADF_;
constexpr int WSAEACCES = tarnplat_macro_values::WSAEACCES_;
constexpr int WSAEFAULT = tarnplat_macro_values::WSAEFAULT_;
constexpr int WSAEINVAL = tarnplat_macro_values::WSAEINVAL_;
constexpr int WSAEMFILE = tarnplat_macro_values::WSAEMFILE_;
// On Windows a nonblocking connect still under way reports this code, where POSIX has EINPROGRESS.
// The errno table of the POSIX layer maps that one to WSAEINPROGRESS, and EAGAIN to this.
constexpr int WSAEWOULDBLOCK = tarnplat_macro_values::WSAEWOULDBLOCK_;
constexpr int WSAEINPROGRESS = tarnplat_macro_values::WSAEINPROGRESS_;
constexpr int WSAEALREADY = tarnplat_macro_values::WSAEALREADY_;
constexpr int WSAENOTSOCK = tarnplat_macro_values::WSAENOTSOCK_;
constexpr int WSAEMSGSIZE = tarnplat_macro_values::WSAEMSGSIZE_;
constexpr int WSAEPROTONOSUPPORT = tarnplat_macro_values::WSAEPROTONOSUPPORT_;
constexpr int WSAESOCKTNOSUPPORT = tarnplat_macro_values::WSAESOCKTNOSUPPORT_;
constexpr int WSAEOPNOTSUPP = tarnplat_macro_values::WSAEOPNOTSUPP_;
constexpr int WSAEAFNOSUPPORT = tarnplat_macro_values::WSAEAFNOSUPPORT_;
constexpr int WSAEADDRINUSE = tarnplat_macro_values::WSAEADDRINUSE_;
constexpr int WSAEADDRNOTAVAIL = tarnplat_macro_values::WSAEADDRNOTAVAIL_;
constexpr int WSAENETDOWN = tarnplat_macro_values::WSAENETDOWN_;
constexpr int WSAENETUNREACH = tarnplat_macro_values::WSAENETUNREACH_;
constexpr int WSAECONNABORTED = tarnplat_macro_values::WSAECONNABORTED_;
// The POSIX table gives this code for EPIPE as well as ECONNRESET, so one test covers a vanished
// peer on both platforms.
constexpr int WSAECONNRESET = tarnplat_macro_values::WSAECONNRESET_;
constexpr int WSAENOBUFS = tarnplat_macro_values::WSAENOBUFS_;
constexpr int WSAEISCONN = tarnplat_macro_values::WSAEISCONN_;
constexpr int WSAENOTCONN = tarnplat_macro_values::WSAENOTCONN_;
constexpr int WSAESHUTDOWN = tarnplat_macro_values::WSAESHUTDOWN_;
constexpr int WSAETIMEDOUT = tarnplat_macro_values::WSAETIMEDOUT_;
constexpr int WSAECONNREFUSED = tarnplat_macro_values::WSAECONNREFUSED_;
constexpr int WSAEHOSTUNREACH = tarnplat_macro_values::WSAEHOSTUNREACH_;
constexpr int WSASYSNOTREADY = tarnplat_macro_values::WSASYSNOTREADY_;
constexpr int WSAVERNOTSUPPORTED = tarnplat_macro_values::WSAVERNOTSUPPORTED_;
constexpr int WSANOTINITIALISED = tarnplat_macro_values::WSANOTINITIALISED_;
constexpr int WSAHOST_NOT_FOUND = tarnplat_macro_values::WSAHOST_NOT_FOUND_;
constexpr int WSATRY_AGAIN = tarnplat_macro_values::WSATRY_AGAIN_;
constexpr int WSANO_RECOVERY = tarnplat_macro_values::WSANO_RECOVERY_;
// Ends the list, which matches the captured values name for name. The using-declarations below
// refer to these same objects, not to copies, so code that has both the global names and using
// namespace plat in effect finds one entity and no ambiguity.
constexpr int WSANO_DATA = tarnplat_macro_values::WSANO_DATA_;

namespace plat {
using ::FALSE;
using ::TRUE;
using ::INVALID_SOCKET;
using ::SOCKET_ERROR;
using ::AF_INET;
using ::SOCK_STREAM;
using ::FIONREAD;
using ::CREATE_SUSPENDED;
using ::DETACHED_PROCESS;
using ::NORMAL_PRIORITY_CLASS;
using ::INFINITE;
using ::WAIT_OBJECT_0;
using ::WAIT_TIMEOUT;
using ::WAIT_FAILED;
using ::ERROR_FILE_NOT_FOUND;
using ::ERROR_TOO_MANY_OPEN_FILES;
using ::ERROR_ACCESS_DENIED;
using ::ERROR_INVALID_HANDLE;
using ::ERROR_NOT_ENOUGH_MEMORY;
using ::ERROR_BAD_FORMAT;
using ::ERROR_INVALID_PARAMETER;
using ::WSAEINTR;
using ::WSAEBADF;
using ::WSAEACCES;
using ::WSAEFAULT;
using ::WSAEINVAL;
using ::WSAEMFILE;
using ::WSAEWOULDBLOCK;
using ::WSAEINPROGRESS;
using ::WSAEALREADY;
using ::WSAENOTSOCK;
using ::WSAEMSGSIZE;
using ::WSAEPROTONOSUPPORT;
using ::WSAESOCKTNOSUPPORT;
using ::WSAEOPNOTSUPP;
using ::WSAEAFNOSUPPORT;
using ::WSAEADDRINUSE;
using ::WSAEADDRNOTAVAIL;
using ::WSAENETDOWN;
using ::WSAENETUNREACH;
using ::WSAECONNABORTED;
using ::WSAECONNRESET;
using ::WSAENOBUFS;
using ::WSAEISCONN;
using ::WSAENOTCONN;
using ::WSAESHUTDOWN;
using ::WSAETIMEDOUT;
using ::WSAECONNREFUSED;
using ::WSAEHOSTUNREACH;
using ::WSASYSNOTREADY;
using ::WSAVERNOTSUPPORTED;
using ::WSANOTINITIALISED;
using ::WSAHOST_NOT_FOUND;
using ::WSATRY_AGAIN;
using ::WSANO_RECOVERY;
using ::WSANO_DATA;
}  // namespace plat

#endif  // TARN_KEEP_WINDOWS_MACROS

#endif
