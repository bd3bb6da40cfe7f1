// One client's connection: reads until the end of its stream and feeds the
// bytes to its SessionInput; writes its OutQueue with gathered writes. It
// owns no read buffer: it waits for readability and then reads into the
// server's one.
#ifndef LSERVER_CONNECTION_H
#define LSERVER_CONNECTION_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <memory>
#include <string>

#include "OutQueue.h"
#include "Router.h"

namespace lsrv {

class Log;
class Server;
class SessionInput;
struct Limits;

class Connection : public IPeer, public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, asio::ip::tcp::socket socket);
    ~Connection() override;

    // Opens the session and starts reading; peer names the client in the log.
    void Start(const std::string& peer);

    void Deliver(const Bytes& bytes) override;

private:
    void WaitReadable();
    void OnReadable(const asio::error_code& ec);
    void Flush();
    void Shutdown(const char* why) { Shutdown(why, nullptr); }
    void Shutdown(const char* why, const char* how);

    Server& m_server;
    Log& m_log;
    const Limits& m_limits;
    asio::ip::tcp::socket m_socket;
    Session* m_session = nullptr;
    unsigned long long m_id = 0;

    std::unique_ptr<SessionInput> m_input;

    OutQueue m_queue;
    bool m_waitingForRoom = false;
    bool m_flushPosted = false;
    bool m_writeFailed = false;
    bool m_closing = false;  // no more reading, writing or queueing
    bool m_closed = false;
};

}  // namespace lsrv

#endif
