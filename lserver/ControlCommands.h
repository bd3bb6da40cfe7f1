// What the control endpoint's requests do, apart from how they arrive: the
// Unix socket (Control.cpp) and any other transport hand each request line
// here and act on the reply. Runs on the io_context's thread, like them.
//
//   status [json|text]    the snapshot, then close
//   monitor [json|text]   one line per logged event until the client closes
//   verbose on|off        turns the log's verbosity on or off
//   stop                  the LServer exits, as on SIGTERM, once the reply is out
#ifndef LSERVER_CONTROLCOMMANDS_H
#define LSERVER_CONTROLCOMMANDS_H

#include <functional>
#include <string>

#include "Log.h"
#include "Status.h"

namespace lsrv {

class ControlCommands {
public:
    // stop is called once the stop request's reply has been written.
    ControlCommands(Log& log, std::function<StatusView()> status, std::function<void()> stop);

    struct Reply {
        std::string text;     // to write to the requester
        bool monitor = false;  // keep the requester open for events
        bool json = true;      // the monitor's form
        bool stopAfter = false;  // call Stop() once text is written
    };
    Reply Handle(const std::string& line);
    void Stop();

private:
    Log& m_log;
    std::function<StatusView()> m_status;
    std::function<void()> m_stop;
};

}  // namespace lsrv

#endif
