/*
 * Makes and opens named pipes that are tied to one Windows user, identified by the SID in the
 * process token. OwnUser holds that SID for the whole process, and the pipe name, the access list
 * and the checks of the other end are all derived from it. A server calls Create and, once a
 * client has connected, ClientIsOwnUser; a client calls Open, which checks the server before
 * handing out the handle. Where a user cannot be determined, the checks answer no.
 */
#include "OwnerPipe.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace ownpipe {

namespace {

std::string Win32Message(DWORD code) {
    char buf[256];
    // Without IGNORE_INSERTS, a message with placeholders would look for arguments that are not
    // passed. A text too long for the buffer makes the call return 0, and the number is given
    // instead. The loop below turns "Access is denied.\r\n" into "Access is denied", ready to
    // stand inside a longer sentence.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    return n ? std::string(buf, n) : "error " + std::to_string(code);
}

// The user of a process's token (TOKEN_USER with its SID after it).
std::vector<unsigned char> TokenUserOf(HANDLE process) {
    HANDLE token = nullptr;
    std::vector<unsigned char> out;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    // This first call is expected to fail; it is made for the size it reports. If size stays 0 the
    // result is empty, which callers take as "user unknown".
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        out.resize(size);
        if (!GetTokenInformation(token, TokenUser, out.data(), size, &size)) out.clear();
    }
    CloseHandle(token);
    return out;
}

// The buffer must not be empty. The SID pointer leads into this same buffer, so it lasts as long
// as the vector's storage: moving the vector keeps it valid, while a copy would still point into
// the original.
PSID Sid(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

std::vector<unsigned char>& OwnUser() {
    // Looked up once, at first use. A failure is kept too: the vector then stays empty for the
    // life of the process.
    static std::vector<unsigned char> user = TokenUserOf(GetCurrentProcess());
    return user;
}

bool ProcessIsOwnUser(ULONG pid) {
    std::vector<unsigned char>& own = OwnUser();
    if (own.empty()) return false;
    // Our own process needs no look-up (and may not be opened under some tokens).
    if (pid == GetCurrentProcessId()) return true;
    // The limited query right is enough to open the token, and is granted in more cases than the
    // full one. A process that cannot be opened counts as another user's.
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p == nullptr) return false;
    std::vector<unsigned char> user = TokenUserOf(p);
    CloseHandle(p);
    return !user.empty() && EqualSid(Sid(user), Sid(own));
}

}  // namespace

std::string Name(int port, std::string* error) {
    std::vector<unsigned char>& own = OwnUser();
    char* text = nullptr;
    if (own.empty() || !ConvertSidToStringSidA(Sid(own), &text)) {
        if (error) *error = "cannot find out this process's user: " + Win32Message(GetLastError());
        return {};
    }
    // For the SID S-1-5-18 and port 7000 the name is \\.\pipe\tarn-lserver-S-1-5-18-7000.
    std::string name = std::string("\\\\.\\pipe\\tarn-lserver-") + text + "-" + std::to_string(port);
    LocalFree(text);
    return name;
}

// Goes through the list entry by entry and stops at the first that breaks the rule. dacl points
// into sd, so sd is freed after the loop and dacl is not freed by itself.
bool OwnerOnly(void* handle, std::string* why) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(static_cast<HANDLE>(handle), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        if (why) *why = "its access list cannot be read: " + Win32Message(rc);
        return false;
    }
    std::vector<unsigned char>& own = OwnUser();
    // A null list means access for everybody and is refused. A list with no entries is the
    // opposite, admits nobody, and passes.
    bool ok = dacl != nullptr && !own.empty();
    if (!dacl && why) *why = "it has no access list (anybody may open it)";
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
            ok = false;
            if (why) *why = "its access list cannot be read";
        } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            // SidStart is the first DWORD of a SID stored in place at the end of the entry, hence
            // its address and not its value.
            if (!EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), Sid(own))) {
                ok = false;
                if (why) *why = "its access list lets another user in";
            }
        } else if (ace->AceType != ACCESS_DENIED_ACE_TYPE) {
            // Deny entries can only take rights away, so they pass. Other kinds may grant rights
            // and are laid out differently, so they are refused unread.
            ok = false;
            if (why) *why = "its access list holds an entry of another kind";
        }
    }
    LocalFree(sd);
    return ok;
}

void* Create(const std::string& name, bool first, std::string* error) {
    std::vector<unsigned char>& own = OwnUser();
    if (own.empty()) {
        if (error) *error = "cannot find out this process's user";
        return nullptr;
    }
    // One entry: this user, all access. Protected, so nothing is inherited.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(Sid(own));
    // ACCESS_ALLOWED_ACE already counts the first DWORD of the SID, so that is subtracted above:
    // for a 28-byte SID, 8 + 12 - 4 + 28 = 44 bytes.
    std::vector<unsigned char> aclBytes(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    // The descriptor holds pointers to the list and the SID, not copies, so aclBytes must live
    // until the pipe is made.
    SECURITY_DESCRIPTOR sd;
    // The owner is set as well as the list, because an owner can rewrite the list, and the token's
    // default owner may be a group such as Administrators.
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, Sid(own)) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, Sid(own), FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        if (error) *error = "cannot build the pipe's access list: " + Win32Message(GetLastError());
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // Further instances of the same name need first = false, since the flag makes creation fail
    // once one exists.
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = CreateNamedPipeA(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 65536, 4096, 0, &sa);
    // The system reports failure as INVALID_HANDLE_VALUE; callers here get null, the one value
    // Close checks for.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (error)
            *error = (first && (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY))
                         ? "the pipe " + name + " exists already (another process holds it)"
                         : "cannot make the pipe " + name + ": " + Win32Message(e);
        return nullptr;
    }
    std::string why;
    // Judges the list the pipe really has, not the one passed in, before the caller gets the
    // handle.
    if (!OwnerOnly(h, &why)) {
        CloseHandle(h);
        if (error) *error = "the pipe " + name + " is not this user's alone: " + why;
        return nullptr;
    }
    return h;
}

void* Open(const std::string& name, unsigned waitMs, std::string* error, bool* absent) {
    if (absent) *absent = false;
    const DWORD start = GetTickCount();
    for (;;) {
        // Identification only: the server learns who we are, and cannot act as us.
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ULONG pid = 0;
            // Checked before the caller can send a byte. A server whose process id cannot be found
            // is refused as well.
            if (!GetNamedPipeServerProcessId(h, &pid) || !ProcessIsOwnUser(pid)) {
                CloseHandle(h);
                if (error) *error = "the pipe " + name + " is served by a process of another user";
                return nullptr;
            }
            return h;
        }
        const DWORD e = GetLastError();
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        const DWORD waited = GetTickCount() - start;
        if (e == ERROR_PIPE_BUSY && waited < waitMs) {
            // The result is not needed: another client may take the freed instance first, so the
            // open is simply tried again. With waitMs 2000 and 500 already gone, this waits at
            // most 1500. The test above keeps the argument above 0, which would mean the pipe's
            // default timeout.
            WaitNamedPipeA(name.c_str(), waitMs - waited);
            continue;
        }
        // A pipe that stayed busy leaves *absent false, because somebody does serve it.
        if (e == ERROR_FILE_NOT_FOUND && absent) *absent = true;
        if (error) *error = "cannot open the pipe " + name + ": " + Win32Message(e);
        return nullptr;
    }
}

// Needs an instance with a client connected; if the client's process id cannot be had, the answer
// is false.
bool ClientIsOwnUser(void* pipe) {
    ULONG pid = 0;
    return GetNamedPipeClientProcessId(static_cast<HANDLE>(pipe), &pid) && ProcessIsOwnUser(pid);
}

// Null is accepted, so the result of a failed Create or Open can be passed in.
void Close(void* handle) {
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

}  // namespace ownpipe
