// What the network bridge puts on the broker, with no I/O: the broker
// address a client selects, the topic of a repository and the payload of a
// notification. See docs/lserver.md for the layout.
#ifndef LSERVER_BROKERWIRE_H
#define LSERVER_BROKERWIRE_H

#include <cstdint>
#include <set>
#include <string>

namespace lsrv {

struct BrokerAddress {
    bool tls = false;
    std::string host;  // as given, lower case; IPv6 without brackets
    int port = 0;
    // The same broker however it was written: "mqtt://host:port" or "mqtts://host:port".
    std::string Key() const;
};

// host, host:port, mqtt://host[:port], mqtts://host[:port]; false for
// anything else (an empty text, another scheme, a path, a bad port).
bool ParseBroker(const std::string& text, BrokerAddress* out);

// Every byte outside [A-Za-z0-9_.~-] as %XX (upper case hex), so that no
// name can contain a level separator or a wildcard, and two names never
// give the same text.
std::string TopicEscape(const std::string& name);

// "tarn/v1/r." + the escaped repository name: one topic per repository.
std::string RepositoryTopic(const std::string& repos);

struct NetNotification {
    std::string origin;  // kOriginSize bytes: the publishing LServer
    uint64_t seq = 0;    // per origin, increasing
    int code = 0;        // 104 or 106
    std::set<std::string> targets;
    std::string text;
};

constexpr size_t kOriginSize = 16;

std::string EncodePayload(const NetNotification& n);
// False for a payload of another version or a malformed one.
bool DecodePayload(const char* data, size_t size, NetNotification* out);

}  // namespace lsrv

#endif
