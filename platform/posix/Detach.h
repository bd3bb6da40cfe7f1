// Starting a program that outlives its starter: the one way both the
// platform layer's CreateProcessA and the launcher jvhost61 start one.
#ifndef PLATFORM_POSIX_DETACH_H
#define PLATFORM_POSIX_DETACH_H

#include <sys/types.h>

namespace plat {
namespace posix {

struct Launchee {
    const char* path;    // the program, as exec takes it
    char* const* argv;
    char* const* envp;
    const char* cwd;     // null: the caller's
    bool detached;       // own session, standard streams on /dev/null
};

// Starts the program by a double fork: the intermediate child is reaped
// here, so the program runs re-parented and never becomes a zombie of the
// caller. It gets no descriptor of the caller beyond 0-2 and every signal
// at its default. Returns 0 with its pid, or the errno that stopped it
// (exec's own failure included: it comes back through a close-on-exec pipe).
int Launch(const Launchee& what, pid_t* pid);

}  // namespace posix
}  // namespace plat

#endif
