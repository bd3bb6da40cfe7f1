/*
 * Works out where a port's control endpoint is and checks the folder that holds it. On POSIX the
 * path is built first without touching the disk, and the folder is then taken from that path. On
 * Windows ownpipe supplies the name and the folder check always fails.
 */
#include "ControlPath.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

#ifdef _WIN32
#include "OwnerPipe.h"
#endif

namespace control {

#ifdef _WIN32

std::string SocketPath(int port, std::string* error) { return ownpipe::Name(port, error); }

bool PrivateFolder(const std::string&, bool, std::string* error) {
    if (error) *error = "the control endpoint on Windows is a pipe, in no folder";
    return false;
}

#else

std::string SocketPath(int port, std::string* error) {
    // An unset, empty or relative value falls back to /tmp, where the effective uid keeps users'
    // folders apart.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime && *runtime == '/' ? std::string(runtime) + "/tarn"
                                                 : "/tmp/tarn-" + std::to_string(::geteuid());
    std::string path = dir + "/lserver-" + std::to_string(port) + ".sock";
    // The terminating null needs a byte too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        if (error) *error = "the control socket's path is too long for a socket: " + path;
        return {};
    }
    return path;
}

bool PrivateFolder(const std::string& socketPath, bool create, std::string* error) {
    const std::string dir = socketPath.substr(0, socketPath.rfind('/'));
    // An existing entry is no error here; the checks below judge it.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails S_ISDIR wherever it leads.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (error) *error = "cannot use " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Any group or other bit fails: 0700 passes, 0750 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (error) *error = dir + " is not a folder of this user's that only this user may enter";
        return false;
    }
    return true;
}

#endif

}  // namespace control
