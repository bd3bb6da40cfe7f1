// The shared harness under the names of the LServer's tests, and the one
// thing of their own: an LServer whose exit status is checked when it goes.
#ifndef LSERVER_TESTS_SUPPORT_H
#define LSERVER_TESTS_SUPPORT_H

#include <string>
#include <vector>

#include "testkit/Files.h"
#include "testkit/LServer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/ProcInfo.h"
#include "testkit/RawClient.h"
#include "testkit/Wait.h"

namespace lsrvtest {

using tk::Ms;
using tk::PortHold;
using tk::RawClient;
using tk::ReadFile;
using tk::Spawn;
using tk::WaitExit;
using tk::WaitUntil;

// A folder that lives until the test program ends.
inline std::string TempDir() { return tk::NewTempDir(); }

class LServer : public tk::LServer {
public:
    using tk::LServer::LServer;
    // A sanitizer report or a crash in the LServer shows as its exit status.
    ~LServer();
};

}  // namespace lsrvtest

#endif
