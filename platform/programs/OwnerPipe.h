// Windows only: the named pipe of the LServer's control endpoint, which
// only the user who runs the LServer can open. Its access list names that
// user alone, with nothing inherited, and is read back after each instance
// is made; the server checks each client's user and the client the
// server's, so that neither a pipe squatted by another user nor a client of
// another user gets through. Handles are the system's HANDLEs, as void*.
#ifndef TARN_PROGRAMS_OWNERPIPE_H
#define TARN_PROGRAMS_OWNERPIPE_H

#include <string>

namespace ownpipe {

// \\.\pipe\tarn-lserver-<this user's SID>-<port>: one name per user and port.
// Empty with *error when the user cannot be found out.
std::string Name(int port, std::string* error);

// A new instance of the pipe (overlapped, byte stream, local clients only),
// its access list checked. first: fails when any instance of the name
// exists already (another process may hold it). Null with *error.
void* Create(const std::string& name, bool first, std::string* error);

// The access list of a pipe (or any kernel object): true when it allows
// this user alone and nobody else anything. *why says what is wrong.
bool OwnerOnly(void* handle, std::string* why);

// Opens the pipe as a client, waiting up to waitMs while every instance is
// busy; then checks that the server runs as this user. Null with *error;
// *absent is set when nobody serves the name.
void* Open(const std::string& name, unsigned waitMs, std::string* error, bool* absent);

// True when the process at the client end of a server's pipe instance runs
// as this user.
bool ClientIsOwnUser(void* pipe);

void Close(void* handle);

}  // namespace ownpipe

#endif
