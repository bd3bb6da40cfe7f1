// One client of the control endpoint: its request, its replies, its end.
// The logic is the same whatever carries the bytes; a transport (the Unix
// socket, the Windows pipe) supplies the stream as a StreamClient.
// Everything runs on the io_context's thread.
#ifndef LSERVER_CONTROLSESSION_H
#define LSERVER_CONTROLSESSION_H

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Control.h"

namespace lsrv {

struct Control::Client : std::enable_shared_from_this<Client> {
    using Done = std::function<void(const asio::error_code&, size_t)>;

    explicit Client(Control& c) : control(c), timer(c.m_io) {}
    virtual ~Client() = default;

    // The stream's part.
    virtual void ReadSome(asio::mutable_buffer b, Done done) = 0;
    virtual void WriteAll(asio::const_buffer b, Done done) = 0;
    virtual void EndSend() {}  // before closing after the last reply
    virtual void CloseStream() = 0;

    void Start();
    void Send(std::string text, bool thenClose);
    void Close();
    // A monitor sends nothing more: reading only tells when it has gone.
    void WatchEnd();

    Control& control;
    asio::steady_timer timer;
    std::string in;
    char buf[512];
    std::deque<std::string> out;
    size_t queued = 0;
    bool writing = false, closeAfter = false, monitor = false, json = true, closed = false;
    bool stopAfter = false;  // a stop request: stop the LServer once closed

private:
    void ReadRequest();
    void Write();
};

template <typename Stream>
struct StreamClient : Control::Client {
    StreamClient(Control& c, Stream s) : Client(c), stream(std::move(s)) {}
    void ReadSome(asio::mutable_buffer b, Done done) override { stream.async_read_some(b, std::move(done)); }
    void WriteAll(asio::const_buffer b, Done done) override { asio::async_write(stream, b, std::move(done)); }
    void CloseStream() override {
        asio::error_code ignored;
        stream.close(ignored);
    }
    Stream stream;
};

}  // namespace lsrv

#endif
