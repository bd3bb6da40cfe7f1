// Threads that write long backlogs to clients' sockets, so that the copy
// into a receiver's socket runs beside the thread that reads and routes
// (a long message passed on as it arrives is otherwise copied twice by
// one thread). Each connection keeps one writer, so its bytes leave in
// order; short writes and everything else stay on the server's thread.
#ifndef LSERVER_WRITERS_H
#define LSERVER_WRITERS_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace lsrv {

class Writers {
public:
    // n threads; 0: none, every write is done by the caller.
    explicit Writers(unsigned n);
    ~Writers();  // ends the threads; work not started yet is dropped
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    unsigned Count() const { return static_cast<unsigned>(m_threads.size()); }
    // The writer of a connection; null when there are none.
    asio::io_context* For(uint64_t id) {
        return m_contexts.empty() ? nullptr : m_contexts[id % m_contexts.size()].get();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::vector<std::thread> m_threads;
};

}  // namespace lsrv

#endif
