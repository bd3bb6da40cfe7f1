// Windows-shaped types and constants of the platform layer, for POSIX.
// Our own declarations: the system's socket headers are not included here,
// so that their macros (htons, h_addr, ...) cannot rename our calls.
#ifndef PLATFORM_PLATFORMTYPESPOSIX_H
#define PLATFORM_PLATFORMTYPESPOSIX_H

#include <cstddef>
#include <cstdint>

namespace plat {

// Gives POSIX builds the Win32 and Winsock names that the layer's code is written against. DWORD
// is fixed at 32 bits, because unsigned long, its type on Windows, has 64 bits on 64-bit Linux.
// The constants carry Windows' numbers, so an errno value must be translated before it is compared
// with them, which the table in Errors.cpp does. Everything sits in namespace plat, so the
// system's own ::sockaddr can be used beside plat::sockaddr, as PeerOwner.cpp does.
typedef int BOOL;
typedef unsigned char BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef void* HANDLE;
typedef std::uintptr_t SOCKET;

typedef DWORD (*LPTHREAD_START_ROUTINE)(void* lpParameter);

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
// All bits set, which is also what a descriptor of -1 becomes when cast to SOCKET. SOCKET is
// unsigned, so a test like s < 0 never holds.
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
// Linux numbers this request differently, so it cannot go to the system's ioctl unchanged.
constexpr long FIONREAD = 0x4004667F;  // Windows' value

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
// Sleep never returns for this value, while 0xFFFFFFFE is an ordinary wait of about 49.7 days.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Error codes, as Windows reports them.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr int WSAEINTR = 10004;
// The errno table turns EBADF into WSAENOTSOCK, not into this.
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

// One piece of a gathered send.
struct WSABUF {
    // Eight bytes on 64-bit Linux, and iovec puts the pointer first, so an array of these cannot
    // be cast to one of iovec.
    unsigned long len;
    char* buf;
};

struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};

struct in_addr {
    std::uint32_t s_addr;  // network byte order
};

struct sockaddr_in {
    short sin_family;
    unsigned short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
// 2 + 2 + 4 + 8 bytes, the same size as sockaddr (2 + 14), so a pointer to one can stand for the
// other.
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes, as on Windows");

struct hostent {
    char* h_name;
    char** h_aliases;
    // The system's hostent has int here and in h_length, so its fields must be copied one by one.
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

struct STARTUPINFOA {
    DWORD cb;
    char* lpReserved;
    char* lpDesktop;
    char* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

}  // namespace plat

#endif
