// The LServer's network side: one io_context, one thread, an acceptor at
// the machine's own address that serves only peers of this machine, and
// the idle exit. Each accepted client gets a Connection (Connection.h).
#ifndef LSERVER_SERVER_H
#define LSERVER_SERVER_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "Router.h"
#include "tarnmsg61/Frame.h"

namespace lsrv {

class Log;

struct Limits {
    // A client whose queue holds this much when another message comes is
    // disconnected.
    size_t queueBytes = 8u << 20;
    size_t queueMessages = 16384;
    // A message that grows past this while being reassembled ends its session.
    size_t messageBytes = tarnframe::kMaxMessageBytes;
};

struct ServerOptions {
    asio::ip::address address;
    unsigned short port = 0;
    double idleExitSeconds = -1;  // < 0: stay
    Limits limits;
    NetConfig net;  // brokers' credentials and TLS settings
};

class Connection;
class MqttBridge;
using tcp_socket = asio::ip::tcp::socket;

class Server {
public:
    Server(asio::io_context& io, Log& log, const ServerOptions& options);
    ~Server();  // ends the broker connections

    enum StartResult { kStarted, kPortTaken, kFailed };
    StartResult Start(std::string* error);

    static constexpr size_t kReadBufferSize = 256 * 1024;

    // Called by connections.
    Router& GetRouter() { return m_router; }
    Log& GetLog() { return m_log; }
    const Limits& GetLimits() const { return m_options.limits; }
    // The one read buffer of all connections (one thread: one reader at a
    // time, and Feed hands nothing on that points into it).
    char* ReadBuffer() { return m_readBuffer.get(); }
    void Closed(Connection* c);

private:
    void Accept();
    void ArmIdle();
    // Whether the peer's socket is this LServer's user's; a refusal is
    // logged, at most once per interval with a count of the rest.
    bool PeerIsOurs(tcp_socket& socket, const std::string& peer);

    asio::io_context& m_io;
    Log& m_log;
    ServerOptions m_options;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_idle;
    Router m_router;
    std::unique_ptr<MqttBridge> m_bridge;
    size_t m_connections = 0;
    std::unique_ptr<char[]> m_readBuffer;
    std::chrono::steady_clock::time_point m_lastRefusalLine{};
    unsigned long m_quietRefusals = 0;
};

// Whether a peer at `peer` is on this machine: a loopback address (IPv4
// mapped into IPv6 too), the address listened at, or one of the addresses
// that `interfaces` lists, asked only when the others do not match.
bool IsOwnAddress(const asio::ip::address& peer, const asio::ip::address& listening,
                  const std::function<std::vector<asio::ip::address>()>& interfaces);
// The machine's interface addresses now (empty when they cannot be read).
std::vector<asio::ip::address> InterfaceAddresses();

// Address the clients connect to: the first IPv4 address of the host name.
bool HostAddress(asio::ip::address* out, std::string* error);

}  // namespace lsrv

#endif
