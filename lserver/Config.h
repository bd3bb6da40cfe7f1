// The LServer's configuration file: broker credentials and TLS settings,
// which never come from the command line. See docs/lserver.md.
#ifndef LSERVER_CONFIG_H
#define LSERVER_CONFIG_H

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "BrokerWire.h"
#include "PeerOwner.h"
#include "tarnmsg61/Frame.h"

namespace lsrv {

class Log;

struct BrokerSettings {
    // Credentials: only ever from the broker's own section.
    std::string username, password;
    std::string certfile, keyfile;
    std::string key;  // signs and checks every payload on that broker
    bool allowPlaintextPassword = false;  // a password over plain mqtt:// off loopback
    // Trust settings: from the defaults or the section.
    std::string cafile, capath;
    bool insecure = false;  // skip the check of the broker's host name
    int keepalive = 10;     // seconds: how often an idle connection is checked by a ping
    // Seconds the broker's session for this LServer (its subscriptions and
    // what is published meanwhile) is worth resuming after a loss; past
    // that, or at the first connection, it starts afresh. 0: clean
    // sessions, nothing kept across a loss.
    int sessionExpiry = 300;  // no longer than payload_max_age: older kept notifications are dropped anyway
    // A name for several nodes of one cluster: the addresses to connect to,
    // in turn, instead of the name itself. Empty: the name is the address.
    std::vector<BrokerAddress> nodes;
};

constexpr int kDefaultMaxBrokers = 16;
// The LServer's bounds, marks and times: keys before the first section.
// The defaults and what each one does are in docs/lserver.md.
// A wake-up from sleep costs tens of microseconds in a virtual machine, more
// than a message's whole hop; on one core polling only delays the peer.
constexpr size_t kDefaultPollMicros = 50;
constexpr size_t kMaxPollMicros = 10000;

struct Limits {
    // A receiver's queue past a high mark holds back the sessions whose
    // messages fill it, until it drains to both low marks.
    size_t queueHighBytes = 4u << 20;
    size_t queueHighMessages = 4096;
    size_t queueLowBytes = 1u << 20;
    size_t queueLowMessages = 1024;
    // Past these (what cannot be held back: the network, one last long
    // message) the receiver is cut off.
    size_t queueMaxBytes = 96u << 20;
    size_t queueMaxMessages = 65536;
    // A receiver past a high mark that takes nothing for this long is cut off.
    double stallSeconds = 10;
    // A message that grows past this while being reassembled ends its session.
    size_t messageBytes = tarnframe::kMaxMessageBytes;
    // Input held for unfinished messages, all sessions together.
    size_t inputBudgetBytes = 256u << 20;
    // A started frame must be whole within this.
    double frameSeconds = 10;
    // A receiver's other messages wait at most this long behind a long
    // message that is passed on while it arrives.
    double streamWaitSeconds = 0.2;
    // A notification from the network sent longer ago than this (or as far
    // ahead) is dropped as a replay.
    double payloadMaxAgeSeconds = 300;
    // A connection that sends this many faulty frames or messages is cut off.
    size_t faultLimit = 1000;
    // The default log of a launched LServer: one old file kept past this.
    size_t logRotateBytes = 10u << 20;
    // After handling something the server's thread looks for more this many
    // microseconds before it sleeps (0: it sleeps at once).
    size_t pollMicros = kDefaultPollMicros;
};

struct NetConfig {
    // Broker keys (BrokerAddress::Key) to their own settings.
    std::map<std::string, BrokerSettings> brokers;
    // For any broker without a section: trust settings only, no credentials.
    BrokerSettings defaults;
    int maxBrokers = kDefaultMaxBrokers;  // broker connections at once
    // Where the system cannot look up who owns a peer's socket, serve the
    // peer anyway (`peer_check = off`); else it is refused.
    bool serveUnchecked = MissingLookupServedByDefault();
    Limits limits;
    const BrokerSettings& For(const std::string& key) const;
};

// The addresses a host name stands for, as numeric texts (a numeric host
// stands for itself); empty when it cannot be resolved. Tests give their own.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> ResolveHost(const std::string& host);

// Whether a numeric address is one of loopback (127.0.0.0/8, ::1, either
// mapped into IPv6).
bool IsLoopbackAddress(const std::string& numeric);

// Why a connection to this broker node with these settings must not be
// made (a password in clear to a host off this machine), or empty; then
// *connectHost is what to connect to. Off this machine is decided by every
// address the name resolves to, never by its text, and a password in clear
// goes to the very address that was checked (connected to by number).
std::string RefuseBroker(const BrokerAddress& node, const BrokerSettings& s, const HostResolver& resolve,
                         std::string* connectHost);

// ${XDG_CONFIG_HOME:-$HOME/.config}/tarn/lserver.conf (%APPDATA%\tarn\lserver.conf on Windows)
std::string DefaultConfigPath();

// Reads the file into *out. A missing file is no error unless `required`.
// Problems in lines are logged (never with a value) and the line ignored.
// A file that another user owns or that group or others may write is not
// read (it could send credentials anywhere): logged, and an error when
// `required`. False (with *error) when the file cannot be read.
bool LoadConfig(const std::string& path, bool required, Log& log, NetConfig* out, std::string* error);

// The lines of a configuration; `name` names it in the log. Problems are
// logged (never with a value) and the line ignored.
NetConfig ParseConfig(std::istream& in, const std::string& name, Log& log);

}  // namespace lsrv

#endif
