/*
 * Writes a StatusView as one line of JSON or as text with aligned tables, and a log event as a
 * monitor's line. Both status forms first take their totals from Sum. The JSON grows by appending
 * to a single string whose last character decides whether a comma is due, so the pieces must be
 * appended strictly in order. The text form collects rows of cells, passes names through Cell, and
 * lets Table line them up. Nothing is kept between calls.
 */
#include "Status.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "Json.h"

namespace lsrv {

namespace {

// Puts a comma first unless the string is empty or has just opened an object or array: after "{"
// none is added, after a finished value such as 7 one is. The caller must append the value right
// after this, before another Key.
void Key(std::string* out, const char* key) {
    if (!out->empty() && out->back() != '{' && out->back() != '[') out->push_back(',');
    json::AppendString(out, key, std::char_traits<char>::length(key));
    out->push_back(':');
}
void Str(std::string* out, const char* key, const std::string& v) {
    Key(out, key);
    json::AppendString(out, v);
}
void Num(std::string* out, const char* key, uint64_t v) {
    Key(out, key);
    *out += std::to_string(v);
}
void Bool(std::string* out, const char* key, bool v) {
    Key(out, key);
    *out += v ? "true" : "false";
}

struct Totals {
    size_t repositories = 0, queuedBytes = 0, queuedMessages = 0, brokersUp = 0;
    uint64_t in = 0, out = 0;
};
// Repository names go through a set, so sessions sharing one count once; three sessions in "a",
// "a" and "b" give 2. An empty name counts as a repository too.
Totals Sum(const StatusView& v) {
    Totals t;
    std::set<std::string> repos;
    for (const SessionView& s : v.sessions) {
        repos.insert(s.repos);
        t.queuedBytes += s.queuedBytes;
        t.queuedMessages += s.queuedMessages;
        t.in += s.messagesIn;
        t.out += s.messagesOut;
    }
    t.repositories = repos.size();
    for (const BrokerView& b : v.brokers) t.brokersUp += b.up;
    return t;
}

// A text for a table cell: control characters would break the lines, and
// C1 controls or bidirectional overrides would act on the terminal or
// reorder what follows; each becomes '?'.
std::string Cell(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Starts as the byte itself, so that an ASCII byte needs no decoding before the test
        // below.
        unsigned long cp = c;
        size_t n = c < 0x80 ? 1 : json::Utf8At(s.data() + i, s.size() - i, &cp);
        if (!n) n = 1;  // not UTF-8: a byte read as Latin-1
        // A sequence that is replaced gives a single '?' however many bytes it had, since i moves
        // on by all n of them.
        if (c < 0x20 || c == 0x7f || json::IsActingCodePoint(cp)) out.push_back('?');
        else out.append(s, i, n);
        i += n;
    }
    return out;
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : sep) + Cell(s);
    return out;
}

// Works in two passes, because a column's width is known only after every row has been seen.
// Widths count bytes, and rows may differ in length.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            // One push is enough, as i rises from 0 and so is at most one past the end.
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // Two spaces part the columns: under the heading "LINK", "up" gets 4 - 2 + 2 = 4
            // spaces. The last cell is not padded, so lines have no trailing blanks.
            if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

// Fractions of a second are cut off, not rounded: 59.9 gives "59s" and 3725.9 gives "1h 02m 05s".
// Hours are not folded into days, so 90000 gives "25h 00m 00s".
std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds);
    char buf[64];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ldh %02ldm %02lds", s / 3600, s / 60 % 60, s % 60);
    else if (s >= 60) std::snprintf(buf, sizeof buf, "%ldm %02lds", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lds", s);
    return buf;
}

}  // namespace

// Braces and brackets are written by hand around the helpers, so each one opened here has to be
// closed here, in order.
std::string StatusJson(const StatusView& v) {
    const Totals t = Sum(v);
    std::string o = "{";
    Key(&o, "lserver");
    o += "{";
    Str(&o, "version", v.version);
    Num(&o, "pid", static_cast<uint64_t>(v.pid));
    Str(&o, "address", v.address);
    Num(&o, "port", static_cast<uint64_t>(v.port));
    Key(&o, "uptime_seconds");
    char up[32];
    std::snprintf(up, sizeof up, "%.3f", v.uptimeSeconds);
    o += up;
    Bool(&o, "verbose", v.verbose);
    Num(&o, "connections_since_start", v.connectionsSinceStart);
    Key(&o, "counters");
    o += "{";
    Num(&o, "reads", v.counts.reads);
    Num(&o, "writes", v.counts.writes);
    Num(&o, "wakeups", v.counts.wakeups);
    Num(&o, "passes", v.counts.passes);
    Num(&o, "deliveries", v.counts.deliveries);
    Num(&o, "handoffs", v.counts.handoffs);
    o += "}";
    Str(&o, "peer_check", v.peerCheck);
    o += "}";
    Key(&o, "sessions");
    o += "[";
    for (const SessionView& s : v.sessions) {
        // Key sets commas only before keys, so array elements need their own. The first follows
        // "[" and gets none; later ones follow "}" and get one.
        if (o.back() != '[') o += ",";
        o += "{";
        Num(&o, "id", s.id);
        Str(&o, "peer", s.peer);
        // An array of two strings in fixed order; an empty part is still written, so the positions
        // hold.
        Key(&o, "identity");
        o += "[";
        json::AppendString(&o, s.first);
        o += ",";
        json::AppendString(&o, s.second);
        o += "]";
        Str(&o, "repository", s.repos);
        Str(&o, "server", s.server);
        Key(&o, "targets");
        o += "[";
        for (const std::string& target : s.targets) {
            if (o.back() != '[') o += ",";
            json::AppendString(&o, target);
        }
        o += "]";
        Str(&o, "asked", s.asked);
        Str(&o, "state", s.state);
        Num(&o, "queued_bytes", s.queuedBytes);
        Num(&o, "queued_messages", s.queuedMessages);
        Num(&o, "messages_in", s.messagesIn);
        Num(&o, "messages_out", s.messagesOut);
        o += "}";
    }
    o += "]";
    Key(&o, "brokers");
    o += "[";
    for (const BrokerView& b : v.brokers) {
        if (o.back() != '[') o += ",";
        o += "{";
        Str(&o, "address", b.address);
        Bool(&o, "up", b.up);
        Num(&o, "users", b.users);
        Num(&o, "subscriptions", b.subscriptions);
        Num(&o, "published", b.published);
        Num(&o, "received", b.received);
        Num(&o, "dropped", b.dropped);
        Num(&o, "missed", b.missed);
        Key(&o, "missed_by");
        o += "[";
        // Empty when nothing is missed: the key is written all the same, so readers find the same
        // fields for each broker.
        for (const MissedView& m : b.missedBy) {
            if (o.back() != '[') o += ",";
            o += "{";
            Str(&o, "repository", m.repos);
            Str(&o, "origin", m.origin);
            Num(&o, "missed", m.count);
            o += "}";
        }
        o += "]";
        o += "}";
    }
    o += "]";
    Key(&o, "totals");
    o += "{";
    Num(&o, "sessions", v.sessions.size());
    Num(&o, "repositories", t.repositories);
    Num(&o, "queued_bytes", t.queuedBytes);
    Num(&o, "queued_messages", t.queuedMessages);
    Num(&o, "messages_in", t.in);
    Num(&o, "messages_out", t.out);
    Num(&o, "brokers", v.brokers.size());
    Num(&o, "brokers_up", t.brokersUp);
    o += "}}\n";
    return o;
}

std::string StatusText(const StatusView& v) {
    const Totals t = Sum(v);
    char head[512];
    // The uint64_t totals are cast because %llu takes unsigned long long, which need not be the
    // same type on every platform.
    std::snprintf(head, sizeof head,
                  "LServer %s (pid %d) at %s:%d, up %s, verbose log %s\n"
                  "%zu session(s) in %zu repository(ies); messages %llu in, %llu out; %zu bytes in %zu message(s) "
                  "queued; %zu of %zu broker link(s) up\n",
                  v.version.c_str(), v.pid, v.address.c_str(), v.port, Duration(v.uptimeSeconds).c_str(),
                  v.verbose ? "on" : "off", v.sessions.size(), t.repositories, static_cast<unsigned long long>(t.in),
                  static_cast<unsigned long long>(t.out), t.queuedBytes, t.queuedMessages, t.brokersUp,
                  v.brokers.size());
    std::string out = head;
    // Only these two states add a line; with any other value the summary is followed directly by
    // the tables.
    if (v.peerCheck == "unavailable")
        out += "peer check unavailable: this system cannot tell which user owns a connecting program's socket, so "
               "any program of this machine may connect\n";
    else if (v.peerCheck == "refusing")
        out += "peer check missing: the system answers no socket owner lookup, so every connection is refused "
               "(peer_check = off in the configuration serves them unchecked)\n";
    // Without sessions the table is left out altogether, heading included.
    if (!v.sessions.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"SESSION", "PEER", "IDENTITY", "REPOSITORY", "TARGETS", "STATE", "ASKED", "QUEUED", "IN", "OUT"}};
        for (const SessionView& s : v.sessions) {
            std::string identity = s.first.empty() && s.second.empty() ? "-" : Cell(s.first) + " " + Cell(s.second);
            // The cells must keep the order and number of the headings above. An empty repository
            // name is shown as a pair of quotes, while a session without targets gets "-".
            rows.push_back({std::to_string(s.id), Cell(s.peer), identity,
                            s.repos.empty() ? "\"\"" : Cell(s.repos), s.targets.empty() ? "-" : Join(s.targets, ","),
                            s.state, s.asked,
                            std::to_string(s.queuedBytes) + " B/" + std::to_string(s.queuedMessages),
                            std::to_string(s.messagesIn), std::to_string(s.messagesOut)});
        }
        out += "\n" + Table(rows);
    }
    if (!v.brokers.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"BROKER", "LINK", "USERS", "SUBSCRIPTIONS", "PUBLISHED", "RECEIVED", "DROPPED", "MISSED"}};
        // One table for all brokers, hence its BROKER column. It starts with its heading row, so
        // more than one row means that something was missed.
        std::vector<std::vector<std::string>> missed = {{"MISSED FROM", "REPOSITORY", "BROKER", "COUNT"}};
        for (const BrokerView& b : v.brokers) {
            rows.push_back({Cell(b.address), b.up ? "up" : "down", std::to_string(b.users),
                            std::to_string(b.subscriptions), std::to_string(b.published), std::to_string(b.received),
                            std::to_string(b.dropped), std::to_string(b.missed)});
            for (const MissedView& m : b.missedBy)
                missed.push_back({Cell(m.origin), m.repos.empty() ? "\"\"" : Cell(m.repos), Cell(b.address),
                                  std::to_string(m.count)});
        }
        out += "\n" + Table(rows);
        if (missed.size() > 1) out += "\n" + Table(missed);
    }
    return out;
}

// text needs no terminating NUL, as len sets its end. The plain form passes the event on
// unchanged.
std::string MonitorLine(const std::string& time, const char* text, size_t len, bool asJson) {
    if (!asJson) return time + " " + std::string(text, len) + "\n";
    std::string o = "{";
    Str(&o, "time", time);
    // A session's events begin "conn N ".
    unsigned long long conn = 0;
    int used = 0;
    // The copy gives sscanf the terminated string it needs.
    const std::string s(text, len);
    // %n is not counted in sscanf's result, so used > 0 shows separately that it was reached. For
    // "conn 12 closed", conn is 12 and used is 8, which leaves "closed" as the event. An event
    // without that beginning is written whole, with no "conn" field.
    if (std::sscanf(s.c_str(), "conn %llu %n", &conn, &used) == 1 && used > 0) {
        Num(&o, "conn", conn);
        Str(&o, "event", s.substr(static_cast<size_t>(used)));
    } else {
        Str(&o, "event", s);
    }
    o += "}\n";
    return o;
}

}  // namespace lsrv
