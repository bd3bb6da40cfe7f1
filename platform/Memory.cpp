// Raw memory for the library's buffers: the same on every platform.
#include <cstdint>
#include <cstdlib>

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

}  // namespace plat
