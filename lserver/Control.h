// The control endpoint's Unix-socket transport: a socket that only the
// LServer's own user can open (its folder is that user's alone, the socket
// mode 0600, and each peer's user is checked), through which `tarn status`,
// `tarn monitor`, `tarn verbose` and `tarn stop` reach the LServer. Not part
// of the client protocol. A client writes one request line within a few
// seconds; what the requests do is ControlCommands'.
// Everything runs on the io_context's thread.
#ifndef LSERVER_CONTROL_H
#define LSERVER_CONTROL_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ControlCommands.h"
#include "Log.h"
#include "Status.h"

namespace lsrv {

class Control : public LogObserver {
public:
    // stop: what a stop request does once its reply is out (io.stop(), say).
    Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop = {});
    ~Control() override;  // closes every client, removes the socket
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Listens at path (its folder made private to this user when missing).
    // False with *error when it cannot, or when another LServer answers there.
    bool Start(const std::string& path, std::string* error);

    // Each monitor's line for a logged event.
    void Event(const char* text, size_t len) override;

    struct Client;

    // A monitor queues at most this much before it is closed as too slow.
    static constexpr size_t kMonitorQueueBytes = 1u << 20;

private:
    friend struct Client;
    void Accept();
    void Request(const std::shared_ptr<Client>& c, const std::string& line);
    void Forget(Client* c);

    asio::io_context& m_io;
    Log& m_log;
    ControlCommands m_commands;
    std::string m_path;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::vector<std::shared_ptr<Client>> m_monitors;
};

}  // namespace lsrv

#endif
