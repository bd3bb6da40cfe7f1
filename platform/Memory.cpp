// Raw memory for the library's buffers: the same on every platform.
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "FaultPoint.h"

namespace plat {

void* MemAlloc(size_t n) {
    PLAT_FAULT_POINT(MemAlloc, nullptr);
    // No object may be larger than PTRDIFF_MAX; refusing here also keeps
    // sanitizer allocators from aborting instead of returning null.
    if (n > static_cast<size_t>(PTRDIFF_MAX)) {
        detail::SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = std::malloc(n ? n : 1);
    if (!p) detail::SetError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

void MemFree(void* p) { std::free(p); }

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it (EINVAL) and nothing happens
#endif

void MemPrefault(void* p, size_t n) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (!p || end <= begin) return;
    const size_t len = static_cast<size_t>(end - begin);
    const int saved = errno;  // a hint: its failure is nobody's error
    // Storage used before (the allocator's reused blocks) is backed already;
    // asking again would cost a walk over every page for nothing. The
    // residency map is far cheaper to read.
    bool all = true;
    unsigned char resident[1024];
    for (std::uintptr_t at = begin; all && at < end; at += sizeof resident * page) {
        const size_t span = end - at < sizeof resident * page ? static_cast<size_t>(end - at) : sizeof resident * page;
        if (::mincore(reinterpret_cast<void*>(at), span, resident) != 0) {
            all = false;
            break;
        }
        for (size_t i = 0; i < span / page; ++i) all = all && (resident[i] & 1);
    }
    if (!all) ::madvise(reinterpret_cast<void*>(begin), len, MADV_POPULATE_WRITE);
    errno = saved;
}
#else
// Windows backs committed pages on first touch and has no call that takes
// them all at once for ordinary memory (large pages need a privilege).
void MemPrefault(void*, size_t) {}
#endif

}  // namespace plat
