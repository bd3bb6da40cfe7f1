// Sessions, repositories, targets and routing: everything the LServer
// decides, with no I/O. Connections hand it parsed records and it hands
// encoded messages back to the connections' peers.
#ifndef LSERVER_ROUTER_H
#define LSERVER_ROUTER_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/CString.h"
#include "tarnmsg61/BcMsg.h"

namespace lsrv {

class Log;

// One encoded message (all its frames), immutable and shared by every
// receiver it goes to.
using Bytes = std::shared_ptr<const std::vector<char>>;

// The frames of a record: built once, then shared. Null when the record
// has no text form.
Bytes EncodeRecord(tagBCMSG& msg);

// The router's view of a connection.
class IPeer {
public:
    virtual ~IPeer() = default;
    // Queues bytes for the client. Must not call back into the router.
    virtual void Deliver(const Bytes& bytes) = 0;
};

// Where a network bridge plugs in (none exists yet): it carries the
// network-scope notifications (104, 106) of BNET clients to other
// machines, and brings theirs in through Router::DeliverFromNetwork.
class INetworkLink {
public:
    virtual ~INetworkLink() = default;
    virtual bool IsUp() const = 0;
    virtual void Publish(const std::string& repos, int code, const std::set<std::string>& targets,
                         const CString& text) = 0;
};

struct Session {
    uint64_t id = 0;
    IPeer* peer = nullptr;
    CString first, second;  // identity, from Attach
    std::string repos;      // empty until SetRepos; the empty name is a repository too
    std::string server;     // kept for the bridge; routing on one machine ignores it
    std::set<std::string> targets;
    int state = BOFF;
    bool wantsNet = false;  // asked for BNET; granted only while a link is up
};

class Router {
public:
    explicit Router(Log& log, INetworkLink* link = nullptr) : m_log(log), m_link(link) {}

    Session* Open(IPeer* peer);
    void Close(Session* s);
    size_t Count() const { return m_sessions.size(); }

    // Acts on one parsed record from s's client. Anything unexpected is
    // logged and dropped.
    void Handle(Session* s, tagBCMSG& msg);

    // A notification that arrived from another machine.
    void DeliverFromNetwork(const std::string& repos, int code, const std::set<std::string>& targets,
                            const CString& text);
    // The link came up or went down: BNET clients learn their real state.
    void LinkChanged();

private:
    void SetState(Session* s, const CString& word);
    void Route(const Session* from, const std::string& repos, int code,
               const std::set<std::string>& targets, const CString& text, bool networkOnly);
    void Join(Session* s);
    void Leave(Session* s);
    void Answer(Session* s, int state);

    Log& m_log;
    INetworkLink* m_link;
    uint64_t m_nextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Session>> m_sessions;
    // Members of each repository, in the order they joined.
    std::unordered_map<std::string, std::vector<Session*>> m_repos;
};

}  // namespace lsrv

#endif
