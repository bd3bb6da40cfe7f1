/*
 * Reads the configuration, a text of KEY = VALUE lines and [broker] sections, and decides whether
 * a password may go to a given broker. LoadConfig fetches the file and passes its text to
 * ParseConfig, which checks line by line, collects the sections and lays each over the defaults at
 * the end. A bad line is logged and skipped, so one mistake does not lose the rest. Sections are
 * stored under BrokerAddress::Key, so a lookup must use the same form. RefuseBroker is a separate
 * step, to be taken before connecting, and also yields the host to connect to.
 */
#include "Config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sstream>
#include <vector>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "BrokerWire.h"
#include "Log.h"
#include "Sys.h"

namespace lsrv {

namespace {

// A configuration is a few lines; more is not one.
constexpr size_t kMaxConfigBytes = 1u << 20;

// Carriage returns count as blanks, so files with CRLF line ends read the same. Text of blanks
// only gives an empty string.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Only the exact lower-case words count; for "True" or "1" it returns false and leaves *out alone.
bool Flag(const std::string& value, bool* out) {
    if (value == "true") *out = true;
    else if (value == "false") *out = false;
    else return false;
    return true;
}

// The least keep-alive the client library accepts, and a day.
constexpr int kMinKeepalive = 5, kMaxKeepalive = 86400;
constexpr int kMaxSessionExpiry = 7 * 86400;

// Applies one key; false when the key is unknown or its value is bad. A
// node written without a scheme takes the section's (`tls`).
bool Apply(BrokerSettings& s, const std::string& key, const std::string& value, bool tls = false) {
    // Text values are taken as they are, empty ones too, so "cafile =" in a section clears the one
    // from the defaults.
    if (key == "username") s.username = value;
    else if (key == "password") s.password = value;
    else if (key == "cafile") s.cafile = value;
    else if (key == "capath") s.capath = value;
    else if (key == "certfile") s.certfile = value;
    else if (key == "keyfile") s.keyfile = value;
    else if (key == "key") s.key = value;
    else if (key == "insecure") return Flag(value, &s.insecure);
    else if (key == "allow_plaintext_password") return Flag(value, &s.allowPlaintextPassword);
    else if (key == "keepalive") {
        // Only digits, and few of them, reach std::stoi, which would otherwise throw on text or on
        // a number out of range.
        if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return false;
        const int v = std::stoi(value);
        if (v < kMinKeepalive || v > kMaxKeepalive) return false;
        s.keepalive = v;
    } else if (key == "session_expiry") {
        // Seven digits still fit an int; the test below then holds the value to 604800. Unlike
        // keepalive, 0 is accepted.
        if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos) return false;
        const int v = std::stoi(value);
        if (v > kMaxSessionExpiry) return false;
        s.sessionExpiry = v;
    } else if (key == "node") {
        BrokerAddress a;
        const std::string text = value.find("://") == std::string::npos ? (tls ? "mqtts://" : "mqtt://") + value : value;
        if (!ParseBroker(text, &a)) return false;
        // Nodes add up in the order written, while for the other keys the last value replaces the
        // one before.
        s.nodes.push_back(a);
    } else return false;
    return true;
}

// Keys that name or prove an identity: a broker's own section only.
bool IsCredential(const std::string& key) {
    return key == "username" || key == "password" || key == "certfile" || key == "keyfile" || key == "key" ||
           key == "allow_plaintext_password";
}

// A number of bytes or seconds for one of the limits. 0: not a limit key;
// -1: a limit key with a bad value; 1: applied.
int ApplyLimit(Limits& l, const std::string& key, const std::string& value) {
    // One row per limit: the member pointer lets a single loop check and store them all, so a new
    // size limit needs only a row. A row that names no max gets 1 << 40.
    struct Sized {
        const char* key;
        size_t Limits::*field;
        size_t min;
        unsigned long long max = 1ull << 40;
    };
    static const Sized sized[] = {
        {"queue_high_bytes", &Limits::queueHighBytes, 1},     {"queue_high_messages", &Limits::queueHighMessages, 1},
        {"queue_low_bytes", &Limits::queueLowBytes, 0},       {"queue_low_messages", &Limits::queueLowMessages, 0},
        {"queue_max_bytes", &Limits::queueMaxBytes, 1},       {"queue_max_messages", &Limits::queueMaxMessages, 1},
        // Room for one longest message (counted twice) beside a little more:
        // else it could never be taken whole.
        {"input_budget_bytes", &Limits::inputBudgetBytes, 2 * tarnframe::kMaxMessageBytes + (1u << 20)},
        {"fault_limit", &Limits::faultLimit, 1},
        {"log_rotate_bytes", &Limits::logRotateBytes, 4096},
        {"poll_us", &Limits::pollMicros, 0, kMaxPollMicros},  // more: a loop that hardly sleeps
    };
    struct Timed {
        const char* key;
        double Limits::*field;
    };
    static const Timed timed[] = {{"stall_timeout", &Limits::stallSeconds}, {"frame_timeout", &Limits::frameSeconds},
                                   {"stream_wait", &Limits::streamWaitSeconds},
                                   {"payload_max_age", &Limits::payloadMaxAgeSeconds}};
    char* end = nullptr;
    for (const Sized& k : sized) {
        if (key != k.key) continue;
        // std::strtoull takes "-1" and wraps it to a huge number, and reads an empty text as 0, so
        // both are refused before the call.
        if (value.empty() || value[0] == '-') return -1;
        errno = 0;
        const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
        // *end catches trailing text such as "64k", and errno a number too large for the type,
        // which is why it is cleared first.
        if (*end || errno || v < k.min || v > k.max) return -1;
        l.*k.field = static_cast<size_t>(v);
        return 1;
    }
    for (const Timed& k : timed) {
        if (key != k.key) continue;
        const double v = std::strtod(value.c_str(), &end);
        // Written as a negated range so that "nan" is refused too: every comparison with it is
        // false.
        if (value.empty() || *end || !(v >= 0.01 && v <= 86400)) return -1;
        l.*k.field = v;
        return 1;
    }
    return 0;
}

}  // namespace

// Blocks until the lookup is done. Any error gives an empty list, which RefuseBroker treats as a
// host it cannot vouch for.
std::vector<std::string> ResolveHost(const std::string& host) {
    std::vector<std::string> out;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::error_code ec;
    const auto results = resolver.resolve(host, "", asio::ip::tcp::resolver::flags(), ec);
    if (ec) return out;
    for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
    return out;
}

// Takes addresses only: a name, even "localhost", does not parse and gives false, so resolve it
// first.
bool IsLoopbackAddress(const std::string& numeric) {
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(numeric, ec);
    if (ec) return false;
    // An IPv4 address may come wrapped in IPv6, as ::ffff:127.0.0.1. It is unwrapped first because
    // the IPv6 loopback test matches only ::1.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.is_loopback();
}

// An empty result means the broker may be used; any other is the reason why not. Connect to
// *connectHost rather than to node.host, as the two can differ.
std::string RefuseBroker(const BrokerAddress& node, const BrokerSettings& s, const HostResolver& resolve,
                         std::string* connectHost) {
    *connectHost = node.host;
    // With no password to expose, with TLS or with the explicit permission there is nothing to
    // check: no lookup is made and the host stays as configured.
    if (s.password.empty() || s.allowPlaintextPassword || node.tls) return std::string();
    const std::vector<std::string> addresses = resolve(node.host);
    const std::string need = "a password over plain mqtt:// to a host off this machine needs "
                             "allow_plaintext_password = true in its section";
    if (addresses.empty()) return need + " (" + node.host + " does not resolve, so it cannot be told to be loopback)";
    // One address off this machine is enough to refuse, as a connection by name could pick that
    // one. When all pass, the caller gets the first checked address instead of the name, so a
    // second lookup cannot lead elsewhere.
    for (const std::string& a : addresses)
        if (!IsLoopbackAddress(a)) return need + " (" + node.host + " resolves to " + a + ")";
    *connectHost = addresses.front();
    return std::string();
}

// The reference points into this object, so it lasts only as long as the configuration does and
// its `brokers` entry stays in place.
const BrokerSettings& NetConfig::For(const std::string& key) const {
    auto it = brokers.find(key);
    return it == brokers.end() ? defaults : it->second;
}

std::string DefaultConfigPath() { return sys::DefaultConfigPath(); }

// Has no failure result: whatever the text holds, the caller gets a usable configuration, and the
// log tells what was left out.
NetConfig ParseConfig(std::istream& in, const std::string& name, Log& log) {
    // Defaults come before the first section; each section starts from them.
    NetConfig cfg;
    struct Section {
        std::string key;  // empty: a bad section, whose keys are ignored
        bool tls = false;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = Trim(line);
        // A '#' starts a comment only at the beginning of a line; further on it belongs to the
        // value, as it may in a password.
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            BrokerAddress a;
            // A lone "[" fails the first test, so the substr below it always has two brackets to
            // strip. "[]" leaves an empty text, which ParseBroker refuses.
            if (t.back() != ']' || !ParseBroker(Trim(t.substr(1, t.size() - 2)), &a)) {
                log.Line("config %s line %d: not a broker section; its keys are ignored", name.c_str(), number);
                // The bad section is still recorded, with an empty key. Otherwise its lines would
                // land in the section before it or in the defaults.
                sections.push_back(Section{});
            } else {
                sections.push_back(Section{a.Key(), a.tls, {}});
            }
            continue;
        }
        // Splits at the first '=', so a value may contain more of them.
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            log.Line("config %s line %d: not KEY = VALUE; ignored", name.c_str(), number);
            continue;
        }
        std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        // Limits count only before the first section. Inside one they go on to Apply, which
        // reports them as unknown.
        if (const int limit = sections.empty() ? ApplyLimit(cfg.limits, key, value) : 0) {
            if (limit < 0)
                log.Line("config %s line %d: bad value for \"%s\"; the default stays", name.c_str(), number, key.c_str());
            continue;
        }
        if (sections.empty() && key == "max_brokers") {
            char* end = nullptr;
            long v = std::strtol(value.c_str(), &end, 10);
            // A number too big for a long comes back as the largest one, so the upper bound
            // refuses it as well.
            if (value.empty() || *end || v < 1 || v > 4096)
                log.Line("config %s line %d: max_brokers must be 1 to 4096; ignored", name.c_str(), number);
            else cfg.maxBrokers = static_cast<int>(v);
            continue;
        }
        if (sections.empty() && key == "peer_check") {
            if (value == "on") cfg.serveUnchecked = false;
            else if (value == "off") cfg.serveUnchecked = true;
            else log.Line("config %s line %d: peer_check must be on or off; ignored", name.c_str(), number);
            continue;
        }
        if (key == "node" && sections.empty()) {
            log.Line("config %s line %d: a node belongs to a broker section; ignored", name.c_str(), number);
            continue;
        }
        // A trial run on a throwaway object, so that errors are logged with their line number. The
        // merge at the end repeats the call with the same tls value and relies on this check,
        // ignoring the result.
        BrokerSettings probe;
        if (!Apply(probe, key, value, !sections.empty() && sections.back().tls)) {
            // The key may be a misspelt "password": never echo the value.
            log.Line("config %s line %d: unknown key or bad value for \"%.40s\"; ignored", name.c_str(), number,
                     key.c_str());
            continue;
        }
        if (sections.empty() && IsCredential(key)) {
            // Defaults serve any broker a client names: a credential there
            // would go to whatever listens at an address of its choice.
            log.Line("config %s line %d: \"%s\" belongs in a broker's own section, not in the defaults; ignored",
                     name.c_str(), number, key.c_str());
            continue;
        }
        if (sections.empty()) Apply(cfg.defaults, key, value);
        else if (!sections.back().key.empty()) sections.back().keys.emplace_back(key, value);
    }
    // Checked only now because the marks may come in any order, and one mark alone can clash with
    // the default of another.
    Limits& l = cfg.limits;
    // Marks that contradict each other would pause senders for good.
    if (l.queueLowBytes >= l.queueHighBytes || l.queueLowMessages >= l.queueHighMessages ||
        l.queueMaxBytes < l.queueHighBytes || l.queueMaxMessages < l.queueHighMessages) {
        log.Line("config %s: the queue marks must be low < high <= max; the default marks stay", name.c_str());
        const Limits d;
        // All six go back together: resetting only the wrong one could leave it clashing with the
        // rest.
        l.queueHighBytes = d.queueHighBytes;
        l.queueHighMessages = d.queueHighMessages;
        l.queueLowBytes = d.queueLowBytes;
        l.queueLowMessages = d.queueLowMessages;
        l.queueMaxBytes = d.queueMaxBytes;
        l.queueMaxMessages = d.queueMaxMessages;
    }
    for (auto& sec : sections) {
        if (sec.key.empty()) continue;
        BrokerSettings s = cfg.defaults;
        for (auto& kv : sec.keys) Apply(s, kv.first, kv.second, sec.tls);
        cfg.brokers[sec.key] = s;
    }
    return cfg;
}

// True does not mean that a file was read: an optional one that is missing or untrusted also gives
// true and leaves *out as the caller set it. False means the caller should stop and show *error.
bool LoadConfig(const std::string& path, bool required, Log& log, NetConfig* out, std::string* error) {
    // As for an SSH key: a file someone else could change is not trusted.
    // Checked on what was opened, and read from it: no swap in between.
    std::string content, why;
    unsigned mode = 0;
    switch (sys::ReadOwnFile(path, kMaxConfigBytes, &content, &mode, &why)) {
    case sys::OwnFile::kRead: break;
    case sys::OwnFile::kMissing:
        if (!required) return true;
        if (error) *error = "cannot read the configuration file " + path + ": " + std::strerror(ENOENT);
        return false;
    case sys::OwnFile::kUntrusted:
        log.Line("configuration %s %s: not read", path.c_str(), why.c_str());
        if (required) {
            if (error) *error = "the configuration file " + path + " " + why + ": not read";
            return false;
        }
        return true;
    // Fails even when the file is optional, unlike the two cases above.
    case sys::OwnFile::kFailed:
        if (error) *error = "cannot read the configuration file " + path + ": " + why;
        return false;
    }
    // 044 is the read permission of group and others: mode 640 warns, 600 does not. The file is
    // used either way.
    if (mode & 044)
        log.Line("warning: the configuration file %s is readable by others than its owner (mode %03o); "
                 "it may hold broker passwords: chmod 600 it",
                 path.c_str(), mode);

    std::istringstream in(content);
    NetConfig cfg = ParseConfig(in, path, log);
    log.Line("configuration %s: %zu broker section(s)", path.c_str(), cfg.brokers.size());
    *out = std::move(cfg);
    return true;
}

}  // namespace lsrv
