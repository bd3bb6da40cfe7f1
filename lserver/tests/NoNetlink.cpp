// Preloaded into an LServer by a test: netlink sockets cannot be made, as
// on a kernel without them, so the owner lookup of a peer's socket fails.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
    if (domain == AF_NETLINK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    using Fn = int (*)(int, int, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socket"));
    return real(domain, type, protocol);
}
