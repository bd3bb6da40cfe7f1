// Checks, from outside, who can open a running LServer's control pipe:
//   tarn_pipe_probe PORT
// its own user can, and reads back an access list that names that user
// alone; a token of this user with its user SID turned deny-only (as
// another user's is: it holds no allowing entry) is refused; and nobody
// can make a first instance of the name while the LServer holds it.
// Status 0 when all hold; each failure is printed. Wine (8.0) enforces
// neither a pipe's access list nor FILE_FLAG_FIRST_PIPE_INSTANCE (measured:
// an empty list lets its own user in, a second first instance is made), so
// under Wine those two are reported, not counted.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OwnerPipe.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarn_pipe_probe PORT\n");
        return 2;
    }
    std::string error;
    const std::string name = ownpipe::Name(std::atoi(argv[1]), &error);
    if (name.empty()) {
        std::fprintf(stderr, "probe: %s\n", error.c_str());
        return 2;
    }
    int failures = 0;
    auto fail = [&failures](const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    };
    const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    auto enforced = [&](const std::string& what) {
        if (wine) std::printf("not enforced by Wine: %s\n", what.c_str());
        else fail(what);
    };

    bool absent = false;
    void* own = ownpipe::Open(name, 5000, &error, &absent);
    if (own == nullptr) {
        fail("its own user cannot open " + name + ": " + error);
    } else {
        std::string why;
        if (!ownpipe::OwnerOnly(own, &why)) fail("the pipe's access list: " + why);
        else std::printf("own user: opened; the access list names this user alone\n");
        ownpipe::Close(own);
    }

    // This user's token with the user SID deny-only: whatever the access
    // list allows only to this user, it is refused, as another user is.
    HANDLE token = nullptr, restricted = nullptr;
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token) ||
        !GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
        fail("cannot read this process's token");
    } else {
        SID_AND_ATTRIBUTES deny{reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0};
        if (!CreateRestrictedToken(token, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted)) {
            fail("cannot make a restricted token (error " + std::to_string(GetLastError()) + ")");
        } else if (!ImpersonateLoggedOnUser(restricted)) {
            fail("cannot act as the restricted token (error " + std::to_string(GetLastError()) + ")");
        } else {
            // Every instance may be busy a moment (the LServer makes the next
            // one after each client): wait for one.
            HANDLE h = INVALID_HANDLE_VALUE;
            DWORD e = 0;
            for (int i = 0; i < 50; ++i) {
                h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                e = GetLastError();
                if (h != INVALID_HANDLE_VALUE || e != ERROR_PIPE_BUSY) break;
                WaitNamedPipeA(name.c_str(), 100);
            }
            RevertToSelf();
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
                enforced("a token without this user opened the pipe");
            } else if (e != ERROR_ACCESS_DENIED) {
                fail("a token without this user: error " + std::to_string(e) + ", not access denied");
            } else {
                std::printf("other user: access denied\n");
            }
        }
    }
    if (restricted) CloseHandle(restricted);
    if (token) CloseHandle(token);

    if (void* squat = ownpipe::Create(name, true, &error)) {
        ownpipe::Close(squat);
        enforced("a first instance of the held name was made");
    } else {
        std::printf("squatting: refused (%s)\n", error.c_str());
    }
    return failures ? 1 : 0;
}
