#include "BrokerWire.h"

#include <cctype>
#include <cstring>

namespace lsrv {

namespace {

constexpr char kMagic[] = {'T', 'R', 'N', 1};  // the last byte is the version

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void Put(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Reader {
    const unsigned char* p;
    size_t left;
    bool Get(uint64_t* v, int bytes) {
        if (left < static_cast<size_t>(bytes)) return false;
        *v = 0;
        for (int i = 0; i < bytes; ++i) *v = (*v << 8) | p[i];
        p += bytes;
        left -= bytes;
        return true;
    }
    bool Bytes(std::string* s, size_t n) {
        if (left < n) return false;
        s->assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
    bool Sized(std::string* s) {
        uint64_t n;
        return Get(&n, 4) && Bytes(s, static_cast<size_t>(n));
    }
};

}  // namespace

std::string BrokerAddress::Key() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "mqtts://" : "mqtt://") + h + ":" + std::to_string(port);
}

bool ParseBroker(const std::string& text, BrokerAddress* out) {
    BrokerAddress a;
    std::string rest = text;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string s = Lower(rest.substr(0, scheme));
        if (s == "mqtts") a.tls = true;
        else if (s != "mqtt") return false;
        rest = rest.substr(scheme + 3);
    }
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        a.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        const size_t colon = rest.find(':');
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (a.host.empty()) return false;
    for (unsigned char c : a.host)
        if (c <= ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c >= 0x7f) return false;
    a.host = Lower(a.host);
    a.port = a.tls ? 8883 : 1883;
    if (!port.empty()) {
        if (port.size() > 5) return false;
        int v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v < 1 || v > 65535) return false;
        a.port = v;
    }
    *out = a;
    return true;
}

std::string TopicEscape(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '~' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string RepositoryTopic(const std::string& repos) { return "tarn/v1/r." + TopicEscape(repos); }

std::string EncodePayload(const NetNotification& n) {
    std::string out(kMagic, sizeof kMagic);
    std::string origin = n.origin;
    origin.resize(kOriginSize, '\0');
    out += origin;
    Put(out, n.seq, 8);
    Put(out, static_cast<uint64_t>(n.code), 2);
    Put(out, n.targets.size(), 4);
    for (auto& t : n.targets) {
        Put(out, t.size(), 4);
        out += t;
    }
    Put(out, n.text.size(), 4);
    out += n.text;
    return out;
}

bool DecodePayload(const char* data, size_t size, NetNotification* out) {
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
    Reader r{reinterpret_cast<const unsigned char*>(data) + sizeof kMagic, size - sizeof kMagic};
    NetNotification n;
    uint64_t code, count;
    if (!r.Bytes(&n.origin, kOriginSize) || !r.Get(&n.seq, 8) || !r.Get(&code, 2) || !r.Get(&count, 4))
        return false;
    if (count > r.left / 4) return false;  // each target takes at least its length
    for (uint64_t i = 0; i < count; ++i) {
        std::string t;
        if (!r.Sized(&t)) return false;
        n.targets.insert(std::move(t));
    }
    if (!r.Sized(&n.text) || r.left != 0) return false;
    n.code = static_cast<int>(code);
    *out = std::move(n);
    return true;
}

}  // namespace lsrv
