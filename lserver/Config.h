// The LServer's configuration file: broker credentials and TLS settings,
// which never come from the command line. See docs/lserver.md.
#ifndef LSERVER_CONFIG_H
#define LSERVER_CONFIG_H

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "BrokerWire.h"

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
    int keepalive = 30;     // seconds: how long a silent connection may take to be found dead
    // A name for several nodes of one cluster: the addresses to connect to,
    // in turn, instead of the name itself. Empty: the name is the address.
    std::vector<BrokerAddress> nodes;
};

constexpr int kDefaultMaxBrokers = 16;

struct NetConfig {
    // Broker keys (BrokerAddress::Key) to their own settings.
    std::map<std::string, BrokerSettings> brokers;
    // For any broker without a section: trust settings only, no credentials.
    BrokerSettings defaults;
    int maxBrokers = kDefaultMaxBrokers;  // broker connections at once
    const BrokerSettings& For(const std::string& key) const;
};

// Why a connection to this broker with these settings must not be made
// (a password in clear to a host off this machine), or null.
const char* RefuseBroker(const std::string& brokerKey, const BrokerSettings& s);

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
