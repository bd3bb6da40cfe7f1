// jvhost61: the launcher that clients run when nobody answers on their
// port. It starts the LServer found beside itself, detached, and exits.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Arguments.h"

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

// Nothing of the caller (a client's sockets among them) should live on in the server.
void CloseInherited(int keep) {
#ifdef SYS_close_range
    bool ok = keep <= 3 || syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
    if (ok && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd)
        if (fd != keep) close(fd);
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

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it (close-on-exec) and the read sees EOF.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "jvhost61: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "jvhost61: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        // Own session, then a second fork so that the server is nobody's
        // session leader and can never get a controlling terminal.
        close(report[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!write(report[1], &e, sizeof e);
            _exit(1);
        }
        if (grandchild > 0) _exit(0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        CloseInherited(report[1]);
        if (chdir("/") != 0) {
            // Stays in the caller's folder; harmless.
        }
        char* args[] = {const_cast<char*>("lserver"), const_cast<char*>("--launched"), nullptr};
        execve(server.c_str(), args, environ);
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n > 0) {
        std::fprintf(stderr, "jvhost61: cannot start %s: %s\n", server.c_str(), std::strerror(e));
        return 1;
    }
    return 0;
}
