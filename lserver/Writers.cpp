#include "Writers.h"

namespace lsrv {

Writers::Writers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        m_contexts.push_back(std::make_unique<asio::io_context>(1));
        m_guards.push_back(asio::make_work_guard(*m_contexts.back()));
    }
    for (auto& c : m_contexts) m_threads.emplace_back([ctx = c.get()] { ctx->run(); });
}

Writers::~Writers() {
    for (auto& c : m_contexts) c->stop();
    for (auto& t : m_threads) t.join();
    m_guards.clear();
    // What was posted and not run holds connections: released here, while
    // the server they point to still exists.
    m_contexts.clear();
}

}  // namespace lsrv
