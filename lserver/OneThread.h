// A check, in debug builds, that an object is touched by one thread only:
// the first thread that calls Check owns it, any other fails an assert.
// Release builds check nothing.
#ifndef LSERVER_ONETHREAD_H
#define LSERVER_ONETHREAD_H

#include <atomic>
#include <cassert>
#include <thread>

namespace lsrv {

class OneThread {
public:
    void Check() const {
#ifndef NDEBUG
        std::thread::id owner;
        const std::thread::id me = std::this_thread::get_id();
        if (!m_owner.compare_exchange_strong(owner, me)) assert(owner == me && "touched by a second thread");
#endif
    }

private:
#ifndef NDEBUG
    mutable std::atomic<std::thread::id> m_owner{};
#endif
};

}  // namespace lsrv

#endif
