// Sessions, repositories, targets and routing: everything the LServer
// decides, with no I/O. Connections hand it parsed records and it hands
// encoded messages back to the connections' peers.
#ifndef LSERVER_ROUTER_H
#define LSERVER_ROUTER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Status.h"
#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"

namespace lsrv {

class Log;

// One encoded message (all its frames), or a piece of one: written once
// when made, then only read, and shared by every receiver it goes to. Not
// zero-filled first: a long message's bytes are written once, not twice.
class EncodedMessage {
public:
    struct Framed {};  // the bytes are frames already
    EncodedMessage(const char* text, size_t len);
    EncodedMessage(Framed, const char* frames, size_t n);
    // Before it is shared: a relay adjusts a frame it passes on.
    char* Writable() { return m_data.get(); }
    EncodedMessage(const EncodedMessage&) = delete;
    EncodedMessage& operator=(const EncodedMessage&) = delete;
    const char* data() const { return m_p; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    size_t m_size;
    std::unique_ptr<char[]> m_data;
    const char* m_p;
};
using Bytes = std::shared_ptr<const EncodedMessage>;

// A notification's text becomes its broadcast's by its code alone: the
// codes have three digits each, so the text keeps its length. at: the code.
void PutBroadcastCode(char* at);

// The frames of a record: built once, then shared. Null when the record
// has no text form.
Bytes EncodeRecord(tagBCMSG& msg);

// The router's view of a connection.
class IPeer {
public:
    virtual ~IPeer() = default;
    // Queues bytes for the client: `messages` whole messages (more than one
    // for a run of broadcasts, see RouteGathered). Must not call back into
    // the router.
    virtual void Deliver(const Bytes& bytes, size_t messages) = 0;
    // A message passed on frame by frame as it arrives: BeginStream, then
    // its frames, the last one flagged; messages delivered meanwhile wait
    // behind it. Must not call back into the router. A peer that cannot
    // take streams says so with Streaming() and is given messages whole.
    virtual bool TakesStreams() const { return false; }
    virtual bool Streaming() const { return false; }
    virtual void BeginStream(uint64_t /*stream*/) {}
    // One frame in n pieces, queued together; only the last piece of the
    // last frame ends the message.
    virtual void StreamFrame(const Bytes* /*pieces*/, size_t /*n*/, bool /*last*/) {}
    // The queue was full and has not drained yet (it holds its senders back).
    virtual bool Full() const { return false; }
    // What is queued for the client and not yet written (for the status).
    virtual size_t QueuedBytes() const { return 0; }
    virtual size_t QueuedMessages() const { return 0; }
};

// Where the network bridge plugs in: it carries the network-scope
// notifications (104, 106) of BNET clients to other machines through a
// broker, and brings theirs in through Router::DeliverFromNetwork. Brokers
// are named by BrokerAddress::Key.
class INetworkLink {
public:
    virtual ~INetworkLink() = default;
    // A session wants the network for `repos` through the broker (Want) or
    // no longer does (Drop). The link counts them: a broker connection is
    // kept while anyone wants it, a repository subscribed while anyone
    // wants it.
    virtual void Want(const std::string& broker, const std::string& repos) = 0;
    virtual void Drop(const std::string& broker, const std::string& repos) = 0;
    // Connected, and the repository's subscription is in place.
    virtual bool IsUp(const std::string& broker, const std::string& repos) const = 0;
    virtual void Publish(const std::string& broker, const std::string& repos, int code,
                         const std::set<std::string>& targets, const CString& text) = 0;
};

struct Session {
    uint64_t id = 0;
    IPeer* peer = nullptr;
    CString first, second;  // identity, from Attach
    std::string repos;      // empty until SetRepos; the empty name is a repository too
    std::string server;     // as selected
    std::string broker;     // its BrokerAddress::Key; empty: no network link
    std::set<std::string> targets;
    int state = BOFF;
    bool wantsNet = false;  // asked for BNET; granted only while its link is up
    // What the link was told this session wants (Want without Drop yet).
    bool held = false;
    std::string heldBroker, heldRepos;
    // For the status: where it connected from, the state it last asked
    // for, and the messages it sent and was sent.
    std::string address;
    int asked = BOFF;
    uint64_t messagesIn = 0, messagesOut = 0;
};

class Router {
public:
    explicit Router(Log& log, INetworkLink* link = nullptr) : m_log(log), m_link(link) {}
    void SetLink(INetworkLink* link) { m_link = link; }

    Session* Open(IPeer* peer);
    void Close(Session* s);
    size_t Count() const { return m_sessions.size(); }

    // Acts on one parsed record from s's client; a notification goes to
    // Route. Anything unexpected is logged and dropped. stream: the stream
    // that carried the record's text to its local receivers already (0:
    // none).
    void Handle(Session* s, tagBCMSG& msg, uint64_t stream = 0);

    // A notification from s's client, as the text it came as or as its
    // parsed record: the one way into routing for one. stream: the stream
    // that carried it to its local receivers already (0: none).
    struct Notification {
        const char* text = nullptr;  // the whole message, no NUL (as the frame layer yields it)
        size_t length = 0;
        tagBCMSG* record = nullptr;  // else parsed
        uint64_t stream = 0;
    };
    // A text is routed without a record when nothing needs it as one: its
    // broadcast is the same text under another code, and a short one may
    // wait for RouteGathered; a streamed one's receivers have it already.
    // False, with nothing done, when it must be parsed and the record given
    // to Handle instead: it is not one well-formed notification, or the
    // network, the verbose log or receivers that get a stream's message
    // whole need it as a record. A record is always routed (or its fault
    // logged): true.
    bool Route(Session* s, const Notification& n);
    // Short notifications that follow each other from one session under
    // one code are routed as one run: their broadcasts in one buffer,
    // queued once for each receiver (nothing that decides who receives can
    // change between them, so a receiver of one receives them all). This
    // routes the run kept so far. The session's input calls it at the end
    // of every Feed, and every other way into the router calls it first, so
    // nothing overtakes a run.
    void RouteGathered();

    // A long notification passed on while it arrives. BeginStream chooses
    // its local receivers now, as for a whole one, and tells each one that
    // can take it; one that is taking another stream gets the message
    // whole once it is complete (given to Handle). Returns the stream, 0
    // when no receiver takes it frame by frame.
    uint64_t BeginStream(Session* s, int code);
    // One frame (in n pieces) for the stream's receivers, last for its
    // final one. False when the stream was aborted.
    bool StreamFrame(uint64_t stream, const Bytes* pieces, size_t n, bool last);
    // Ends a stream early (its sender went away, its frames stopped being
    // regular, or a receiver's other messages waited too long behind it):
    // each receiver gets a frame that closes its copy as a malformed
    // message, which its client drops. The message, if it completes, then
    // goes whole to the receivers of that time.
    void AbortStream(uint64_t stream);
    // A stream whose message came out malformed: its receivers drop their copy too.
    void DropStream(uint64_t stream) { m_streams.erase(stream); }
    size_t Streams() const { return m_streams.size(); }

    // A notification that arrived from another machine through the broker:
    // for the BNET sessions of the repository on that broker.
    void DeliverFromNetwork(const std::string& broker, const std::string& repos, int code,
                            const std::set<std::string>& targets, CString text);
    // The broker's link or one of its subscriptions came up or went down:
    // the sessions that asked for BNET through it learn their real state.
    void LinkChanged(const std::string& broker);

    // A session of s's repository (not s) that could receive from it and
    // whose queue is full, or null: s's long message waits while there is
    // one, so that it does not land whole in a queue already full.
    const Session* FullReceiver(const Session* s) const;

    // Every session, in the order they connected.
    void Describe(std::vector<SessionView>* out) const;

private:
    void SetState(Session* s, const CString& word);
    static bool IsNotification(int code);  // 104 to 107
    // Route's ways: a short or long text in place, a streamed message's
    // end, a record.
    bool RouteText(Session* s, const char* text, size_t len);
    bool RouteStreamed(Session* s, const Notification& n);
    void RouteRecord(Session* s, tagBCMSG& msg, uint64_t stream);
    // A notification of s's with this code also goes to s's broker.
    bool Publishes(const Session* s, int code) const;
    // The non-verbose line for a routed notification.
    void NoteRouted(const Session* s, int code, size_t receivers);
    // Gives the bytes to every receiver of a notification. via: null for a
    // local sender; else the broker it came through. broadcast makes the
    // bytes, on the first receiver (null: none can be built). messages: how
    // many whole messages the bytes hold. Returns how many received it.
    size_t FanOut(const Session* from, const std::string& repos, int code, const std::set<std::string>& targets,
                  const std::function<Bytes()>& broadcast, const std::string* via, size_t messages = 1);
    // r gets a notification of this code and these targets from `from`
    // (null: from the network, through broker `via`).
    static bool Receives(const Session* r, const Session* from, int code, const std::set<std::string>& targets,
                         const std::string* via);
    void Rebind(Session* s);                    // tells the link what s wants now
    bool NetUp(const Session* s) const;         // s could be BNET now
    void Refresh(Session* s, const char* why);  // s's state follows its link
    void Join(Session* s);
    void Leave(Session* s);
    void Answer(Session* s, int state);
    void Send(Session* to, const Bytes& bytes, size_t messages = 1);

    Log& m_log;
    INetworkLink* m_link;
    uint64_t m_nextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Session>> m_sessions;
    // Members of each repository, in the order they joined.
    std::unordered_map<std::string, std::vector<Session*>> m_repos;
    struct Stream {
        const Session* from = nullptr;
        int code = 0;
        std::vector<uint64_t> receivers;  // take it frame by frame
        std::vector<uint64_t> late;       // get it whole at its end
        bool complete = false;
    };
    uint64_t m_nextStream = 1;
    std::unordered_map<uint64_t, Stream> m_streams;
    // The run RouteText keeps. Short enough that its first receiver
    // waits for it no longer than for one read's messages; a long
    // notification is routed alone (it would be copied twice).
    static constexpr size_t kRunBytes = 64 * 1024, kRunMessageBytes = 4 * 1024;
    struct Run {
        Session* from = nullptr;
        int code = 0;
        std::unique_ptr<char[]> frames;  // kRunBytes, once a run was kept
        size_t bytes = 0, messages = 0;
    };
    Run m_run;
};

}  // namespace lsrv

#endif
