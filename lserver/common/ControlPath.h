// Where the LServer of a port listens for its own user's control requests
// (status, monitor, verbosity): a Unix socket in a folder only that user
// can enter, or on Windows a named pipe only that user can open
// (OwnerPipe.h). The LServer makes it; tarn connects to it.
#ifndef TARN_COMMON_CONTROLPATH_H
#define TARN_COMMON_CONTROLPATH_H

#include <string>

namespace control {

// $XDG_RUNTIME_DIR/tarn/lserver-PORT.sock, or /tmp/tarn-UID/lserver-PORT.sock
// without a runtime folder; on Windows the pipe's name. Empty with *error
// where the path would be too long for a socket.
std::string SocketPath(int port, std::string* error);

// The socket's folder is a folder of this user's that nobody else may
// enter; made (mode 0700) when create and missing. False with *error when
// it is not, since a socket there could be someone else's.
bool PrivateFolder(const std::string& socketPath, bool create, std::string* error);

}  // namespace control

#endif
