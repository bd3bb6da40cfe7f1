// jvhost61: the launcher that clients run when nobody answers on their
// port. It starts the LServer found beside itself, detached, and exits.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Arguments.h"
#include "platform/posix/Detach.h"

extern char** environ;

namespace {

using jvhost::kLServerClass;

void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: jvhost61 CLASS | --help | --version\n"
                 "Starts the server program named by CLASS, detached, and exits 0 at once.\n"
                 "The one class known is %s: it starts the LServer\n"
                 "(the program lserver in the folder of jvhost61) in its own session, with its standard\n"
                 "streams on /dev/null and its log in ${XDG_STATE_HOME:-~/.local/state}/tarn/lserver.log.\n"
                 "The LServer takes its port from TARN_LSERVER_PORT, else 7061.\n"
                 "Exit status: 0 started, 1 the LServer could not be started, 2 unknown class or usage.\n",
                 kLServerClass);
}

std::string OwnDirectory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = jvhost::CheckArguments(argc, argv, Usage); rc >= 0) return rc;

    const std::string dir = OwnDirectory();
    const std::string server = (dir.empty() ? std::string(".") : dir) + "/lserver";
    if (access(server.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "jvhost61: cannot run %s: %s\n", server.c_str(), std::strerror(errno));
        return 1;
    }

    // Detached: its own session, standard streams on /dev/null, in the
    // folder /, nothing of the caller's (a client's sockets among them);
    // a failed exec is reported back, so 0 means the exec succeeded (the
    // LServer may still exit at once: another one serves the port, say).
    char* args[] = {const_cast<char*>("lserver"), const_cast<char*>("--launched"), nullptr};
    plat::posix::Launchee what{server.c_str(), args, environ, "/", true};
    pid_t pid = 0;
    if (int e = plat::posix::Launch(what, &pid)) {
        std::fprintf(stderr, "jvhost61: cannot start %s: %s\n", server.c_str(), std::strerror(e));
        return 1;
    }
    return 0;
}
