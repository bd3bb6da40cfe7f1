/*
 * Turns a request line into a Reply without touching the client's connection. Handle changes the
 * log's verbosity or takes the status snapshot at once, and leaves the rest to its caller through
 * the Reply: write text, keep a monitor open, or call Stop after the write.
 */
#include "ControlCommands.h"

#include <vector>

namespace lsrv {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

ControlCommands::ControlCommands(Log& log, std::function<StatusView()> status, std::function<void()> stop)
    : m_log(log), m_status(std::move(status)), m_stop(std::move(stop)) {}

ControlCommands::Reply ControlCommands::Handle(const std::string& line) {
    const std::vector<std::string> w = Words(line);
    const std::string verb = w.empty() ? std::string() : w[0];
    // A missing form counts as json, so "monitor" and "monitor json" give the same Reply.
    const std::string form = w.size() > 1 ? w[1] : std::string("json");
    const bool formOk = w.size() <= 2 && (form == "json" || form == "text");
    Reply r;
    if (verb == "status" && formOk) {
        const StatusView v = m_status();
        r.text = form == "text" ? StatusText(v) : StatusJson(v);
    } else if (verb == "monitor" && formOk) {
        // text stays empty here: the Reply carries only the wish to watch and the form of the
        // lines.
        r.monitor = true;
        r.json = form == "json";
    } else if (verb == "verbose" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        const bool on = w[1] == "on";
        m_log.SetVerbose(on);
        m_log.Line("verbose log %s (through the control socket)", on ? "on" : "off");
        r.text = "verbose " + w[1] + "\n";
    } else if (verb == "stop" && w.size() == 1) {
        m_log.Line("stop requested through the control socket");
        r.text = "stopping " + std::to_string(m_status().pid) + "\n";
        // Only a mark: stopping from here would come before the requester could be sent its reply.
        r.stopAfter = true;
    } else {
        // At most 64 characters of the line are echoed, which bounds the reply.
        r.text = "error: not a request: \"" + line.substr(0, 64) +
                 "\" (status [json|text], monitor [json|text], verbose on|off, stop)\n";
    }
    return r;
}

void ControlCommands::Stop() {
    if (m_stop) m_stop();
}

}  // namespace lsrv
