// The control endpoint, through which `tarn status`, `tarn monitor`,
// `tarn verbose` and `tarn stop` reach the LServer; not part of the client protocol. Only
// the LServer's own user can open it: on POSIX a Unix socket (its folder is
// that user's alone, the socket mode 0600, and each peer's user is
// checked; Control.cpp), on Windows a named pipe whose access list names
// that user alone (checked once made) and whose each client's user is
// checked (ControlPipe.cpp). The requests are the same on both.
//
// A client writes one request line within a few seconds:
//   status [json|text]    the snapshot, then the LServer closes
//   monitor [json|text]   one line per logged event until the client closes
//   verbose on|off        turns the log's verbosity on or off
//   stop                  "stopping PID", then the LServer stops (the stop
//                         function: as on SIGTERM) once that is written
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

#include "Log.h"
#include "Status.h"

namespace lsrv {

class Control : public LogObserver {
public:
    Control(asio::io_context& io, Log& log, std::function<StatusView()> status, std::function<void()> stop = {});
    ~Control() override;  // closes every client, removes the socket
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Listens at path (a socket path: its folder made private to this user
    // when missing; a pipe name on Windows). False with *error when it
    // cannot, or when another LServer answers there.
    bool Start(const std::string& path, std::string* error);

    // Each monitor's line for a logged event.
    void Event(const char* text, size_t len) override;

    // One connected client, whatever carries it (ControlSession.h).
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
    std::function<StatusView()> m_status;
    std::function<void()> m_stop;
    std::string m_path;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::vector<std::shared_ptr<Client>> m_monitors;
};

}  // namespace lsrv

#endif
