// What the programs (the LServer, its launcher, tarn) need of their
// operating system beyond the standard library: where files go, the
// environment, the process. One implementation per platform beside this
// header, so that the programs themselves stay free of platform branches.
#ifndef TARN_PROGRAMS_SYS_H
#define TARN_PROGRAMS_SYS_H

#include <cstddef>
#include <ctime>
#include <string>

namespace sys {

// One buffer of a gathered write.
struct Piece {
    const char* data;
    size_t size;
};

// The characters that separate folders in a path ("/", or "\\/" on Windows).
extern const char* const kPathSeparators;

// Creates the folder and its parents, private to the user where the
// system has such a notion. False with *error when one cannot be made.
bool MakeDirectories(const std::string& dir, std::string* error);

// How the two paths below are written in help texts.
extern const char* const kDefaultLogPathText;
extern const char* const kDefaultConfigPathText;

// A launched LServer's log: ${XDG_STATE_HOME:-~/.local/state}/tarn/lserver.log,
// or %LOCALAPPDATA%\tarn\lserver.log.
std::string DefaultLogPath();
// The LServer's configuration: ${XDG_CONFIG_HOME:-~/.config}/tarn/lserver.conf,
// or %APPDATA%\tarn\lserver.conf.
std::string DefaultConfigPath();

// A file that only this process's user may change, read whole. It is
// opened without following a link in its last component, checked on the
// opened descriptor and read from it, so that nobody who may write its
// folder can swap it between the check and the read.
enum class OwnFile {
    kRead,       // *content holds it; *mode its permission bits (0 where files have none)
    kMissing,    // no such file
    kUntrusted,  // a link, not a regular file, another user's, or writable by group or others: *why says which
    kFailed      // it cannot be read: *why says why
};
OwnFile ReadOwnFile(const std::string& path, size_t maxBytes, std::string* content, unsigned* mode, std::string* why);

// Sets an environment variable for this process and what it starts.
bool SetEnvironment(const char* name, const char* value);

int ProcessId();

// The text of the calling thread's last system error (errno, or
// GetLastError on Windows).
std::string LastErrorMessage();

// The time now in UTC, and its milliseconds.
void UtcNow(std::tm* out, int* millis);

}  // namespace sys

#endif
