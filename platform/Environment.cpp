// A child's environment: the process's own with one variable set. The same
// on every platform but for where the environment comes from.
#include <cstring>

#include "FaultPoint.h"

#if defined(_WIN32)
#include <windows.h>
#else
extern char** environ;
#endif

namespace plat {
namespace {

// Whether `entry` (NAME=value) sets the variable named by `name` (n bytes).
bool Sets(const char* entry, const char* name, size_t n) {
#if defined(_WIN32)
    return _strnicmp(entry, name, n) == 0 && entry[n] == '=';  // names ignore case there
#else
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
#endif
}

// Walks the environment's entries: fn(entry) for each.
template <typename Fn>
bool EachEntry(Fn fn) {
#if defined(_WIN32)
    char* block = ::GetEnvironmentStringsA();
    if (!block) return false;
    for (const char* p = block; *p; p += std::strlen(p) + 1) fn(p);
    ::FreeEnvironmentStringsA(block);
#else
    for (char** p = environ; p && *p; ++p) fn(*p);
#endif
    return true;
}

}  // namespace

char* EnvironmentWith(const char* pszName, const char* pszValue) {
    const size_t nName = std::strlen(pszName), nValue = std::strlen(pszValue);
    // Two passes over the environment: its size, then its copy. The entry
    // set goes last, after every other one.
    size_t nSize = nName + 1 + nValue + 1 + 1;
    if (!EachEntry([&](const char* e) {
            if (!Sets(e, pszName, nName)) nSize += std::strlen(e) + 1;
        }))
        return nullptr;
    char* block = static_cast<char*>(MemAlloc(nSize));
    if (!block) return nullptr;
    size_t at = 0;
    EachEntry([&](const char* e) {
        if (Sets(e, pszName, nName)) return;
        const size_t n = std::strlen(e) + 1;
        if (at + n > nSize - (nName + nValue + 3)) return;  // grown meanwhile: what fits
        std::memcpy(block + at, e, n);
        at += n;
    });
    std::memcpy(block + at, pszName, nName);
    block[at + nName] = '=';
    std::memcpy(block + at + nName + 1, pszValue, nValue + 1);
    block[at + nName + 1 + nValue + 1] = '\0';
    return block;
}

}  // namespace plat
