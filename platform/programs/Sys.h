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

// True when others than the file's owner may read it; *mode then holds its
// permission bits. Always false where files carry no such bits (the
// Windows folders above are the user's own).
bool ReadableByOthers(const std::string& path, unsigned* mode);

// True when someone other than this process's user could change the file:
// it belongs to another user, or group or others may write it; *why then
// says which. Always false where files carry no such bits.
bool UntrustedFile(const std::string& path, std::string* why);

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
