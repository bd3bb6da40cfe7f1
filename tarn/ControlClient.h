// tarn's side of the LServer's control socket: one request line, then
// whatever the LServer writes back, copied to standard output.
#ifndef TARN_CONTROLCLIENT_H
#define TARN_CONTROLCLIENT_H

#include <string>

// Sends the request to the LServer of the port and copies its answer to
// standard output until the LServer closes. The exit status: 0, or 1 with a
// line on standard error when there is no such LServer or it refuses.
int ControlRequest(int port, const std::string& request);

// Asks the LServer of the port to stop and waits, at most waitSeconds,
// until its process has gone. 0, or 1 with a line on standard error.
int ControlStop(int port, double waitSeconds);

#endif
