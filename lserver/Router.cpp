/*
 * Passes notifications among the sessions of a repository and to and from the network link, and
 * keeps what each session chose: repository, broker, targets, state. A message comes as a record,
 * as text, or frame by frame (BeginStream, StreamFrame, then Route or Handle with the stream's
 * id). Short texts of one sender are gathered in m_run and fanned out together, so code that
 * changes who receives them, or sends something that must follow them, calls RouteGathered first.
 * Receivers share one encoding. SetState, Rebind and Refresh keep the link's bindings and the
 * state told to the client in step.
 */
#include "Router.h"

#include <algorithm>
#include <cstring>

#include "BrokerWire.h"
#include "Log.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/MsgCodes.h"
#include "tarnmsg61/TarnMsg.h"

namespace lsrv {

EncodedMessage::EncodedMessage(const char* text, size_t len)
    : m_size(tarnframe::EncodedSize(len)), m_data(new char[m_size]), m_p(m_data.get()) {
    tarnframe::EncodeMessage(text, len, m_data.get());
}

// The frames are encoded already and are copied, so the caller may reuse its buffer at once, as
// RouteGathered does with the run's.
EncodedMessage::EncodedMessage(Framed, const char* frames, size_t n)
    : m_size(n), m_data(new char[n]), m_p(m_data.get()) {
    std::memcpy(m_data.get(), frames, n);
}

// Turns an encoded notification into a broadcast in place, without parsing it. That works only
// because the codes have equally many digits: "104" becomes "100" and no length in the message
// changes. The static_assert stops the build if one of the codes it names gets another value.
void PutBroadcastCode(char* at) {
    static_assert(BCMSG_BROADCAST == 100 && BCMSG_NOTIFY == 104 && BCMSG_LOCALNOTIFYALL == 107, "three digits");
    std::memcpy(at, "100", 3);
}

// Null when the builder rejects the record; callers test for it before sending.
Bytes EncodeRecord(tagBCMSG& msg) {
    CTarnMsgBuilder builder(&msg);
    CString text;
    if (!builder.bBuildMessage(text)) return nullptr;
    return std::make_shared<const EncodedMessage>(text.GetString(), static_cast<size_t>(text.GetLength()));
}

// The broadcast carrying a notification's text. The text is lent to the
// record while it is encoded (no copy of a long text) and is as it was on
// return. Null when it cannot be built.
static Bytes EncodeBroadcast(CString& text) {
    tagBCNOTIFYMSG msg;
    msg.nType = BCMSG_BROADCAST;
    msg.strText = std::move(text);
    Bytes bytes = EncodeRecord(msg);
    // Given back after a failed encoding too: RouteRecord still logs and publishes this text.
    text = std::move(msg.strText);
    return bytes;
}

Session* Router::Open(IPeer* peer) {
    // What was sent before the newcomer joined goes out first, so it does not receive it.
    RouteGathered();
    auto s = std::make_unique<Session>();
    s->id = m_nextId++;
    s->peer = peer;
    Session* p = s.get();
    m_sessions.emplace(p->id, std::move(s));
    Join(p);
    return p;
}

void Router::Close(Session* s) {
    if (!s) return;
    // Must come before the session goes: m_run.from may point to it, and its repository and
    // targets choose the receivers.
    RouteGathered();
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        if (it->second.from == s) {
            const uint64_t id = it->first;
            // AbortStream may erase this entry, so the iterator moves on before the call.
            ++it;
            AbortStream(id);
        } else {
            ++it;
        }
    }
    // With wantsNet off, Rebind drops the session's hold on the link. This has to happen before
    // the erase below, which destroys the session.
    s->wantsNet = false;
    Rebind(s);
    Leave(s);
    m_sessions.erase(s->id);
}

void Router::Join(Session* s) { m_repos[s->repos].push_back(s); }

void Router::Leave(Session* s) {
    auto it = m_repos.find(s->repos);
    if (it == m_repos.end()) return;
    auto& members = it->second;
    // erase, not swap-and-pop: delivery order follows joining order
    members.erase(std::remove(members.begin(), members.end(), s), members.end());
    // An emptied repository is removed, so clients that try many names do not make the table grow.
    if (members.empty()) m_repos.erase(it);
}

void Router::Handle(Session* s, tagBCMSG& msg, uint64_t stream) {
    const int code = msg.nType;
    if (IsNotification(code)) {
        Notification n;
        n.record = &msg;
        n.stream = stream;
        Route(s, n);
        return;
    }
    RouteGathered();
    ++s->messagesIn;
    if (stream) m_streams.erase(stream);
    // The code decides which record the parser had to make; a broadcast
    // never comes from a client.
    const tarnmsg::CodeInfo* info = code == BCMSG_BROADCAST ? nullptr : tarnmsg::FindCode(code);
    if (!info) {
        m_log.Fault(s->id, "messages of unexpected codes", "conn %llu dropped a message: unexpected code %d",
                    (unsigned long long)s->id, code);
        return;
    }
    const tarnmsg::Fields f = info->fields(msg);
    // The switch below follows the pointers in f, so a record that does not fit its code must end
    // here.
    if (!f) {
        m_log.Fault(s->id, "records of the wrong shape", "conn %llu dropped a message: code %d in a record of the wrong shape",
                   (unsigned long long)s->id, code);
        return;
    }
    switch (code) {
    case BCMSG_ATTACH:
        s->first = *f.text[0];
        s->second = *f.text[1];
        if (m_log.Verbose())
            m_log.Line("conn %llu attached as \"%s\" \"%s\"", (unsigned long long)s->id,
                       s->first.GetString(), s->second.GetString());
        break;
    case BCMSG_SETREPOS:
        // Leave finds the session by its old repository name, so it runs before the name changes
        // and Join after. Rebind then moves the link's binding to the new name before Refresh asks
        // whether that one is up.
        Leave(s);
        s->repos = f.text[0]->GetString();
        Join(s);
        if (m_log.Verbose())
            m_log.Line("conn %llu repository \"%s\"", (unsigned long long)s->id, s->repos.c_str());
        Rebind(s);
        Refresh(s, "its repository is not subscribed yet");
        break;
    case BCMSG_SELECTSERVER: {
        s->server = f.text[0]->GetString();
        BrokerAddress a;
        // An empty broker key stands for "no network link" in NetUp and Rebind. Text that is no
        // address clears the earlier choice as well, and the session's old binding is dropped by
        // Rebind.
        s->broker = ParseBroker(s->server, &a) ? a.Key() : std::string();
        if (m_log.Verbose())
            m_log.Line("conn %llu server \"%s\"", (unsigned long long)s->id, s->server.c_str());
        if (s->broker.empty() && !s->server.empty())
            m_log.Line("conn %llu selected a server that is not a broker address: no network link",
                       (unsigned long long)s->id);
        Rebind(s);
        Refresh(s, "its broker is not connected");
        break;
    }
    case BCMSG_ADDTARGET:
        // The targets are a set: adding one twice or removing an absent one changes nothing, so
        // the logged total can differ from the sum of the changes.
        for (int i = 0; i < f.targets->GetSize(); ++i) s->targets.insert((*f.targets)[i].GetString());
        if (m_log.Verbose())
            m_log.Line("conn %llu added %d target(s), now %zu", (unsigned long long)s->id,
                       f.targets->GetSize(), s->targets.size());
        break;
    case BCMSG_DELTARGET:
        for (int i = 0; i < f.targets->GetSize(); ++i) s->targets.erase((*f.targets)[i].GetString());
        if (m_log.Verbose())
            m_log.Line("conn %llu removed %d target(s), now %zu", (unsigned long long)s->id,
                       f.targets->GetSize(), s->targets.size());
        break;
    case BCMSG_STATE:
        SetState(s, *f.text[0]);
        break;
    default:
        // Every code the parser knows is one of the above or a notification.
        break;
    }
}

bool Router::Route(Session* s, const Notification& n) {
    // False from either text path means nothing was counted or sent and the stream's entry is
    // still there, so the same message can be parsed and routed as a record.
    if (!n.record) return n.stream ? RouteStreamed(s, n) : RouteText(s, n.text, n.length);
    RouteRecord(s, *n.record, n.stream);
    return true;
}

void Router::RouteRecord(Session* s, tagBCMSG& msg, uint64_t stream) {
    RouteGathered();
    ++s->messagesIn;
    // Whatever becomes of the record, its stream ends here.
    Stream carried;
    bool streamed = false;
    if (stream) {
        auto it = m_streams.find(stream);
        if (it != m_streams.end()) {
            // Only a stream whose last frame was passed on counts as delivered. The entry is moved
            // out and erased now, so the early return below leaves none behind.
            streamed = it->second.complete;
            carried = std::move(it->second);
            m_streams.erase(it);
        }
    }
    const int code = msg.nType;
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(code);
    const tarnmsg::Fields f = info ? info->fields(msg) : tarnmsg::Fields();
    if (!f) {
        m_log.Fault(s->id, "records of the wrong shape", "conn %llu dropped a message: code %d in a record of the wrong shape",
                   (unsigned long long)s->id, code);
        return;
    }
    CString& text = *f.text[0];
    size_t receivers;
    // The stream's receivers have the text already; only the late ones, which could not take a
    // stream when it began, get the broadcast now. They are kept by id because a session may have
    // closed meanwhile. With 3 stream receivers and 2 late ones, one of them closed, the count is
    // 4.
    if (streamed) {
        receivers = carried.receivers.size();
        Bytes bytes;
        for (uint64_t id : carried.late) {
            auto r = m_sessions.find(id);
            if (r == m_sessions.end()) continue;
            // Encoded for the first late session still open, then shared. If it cannot be built
            // the others would fail alike, so the loop ends.
            if (!bytes && !(bytes = EncodeBroadcast(text))) break;
            Send(r->second.get(), bytes);
            ++receivers;
        }
    } else {
        receivers = FanOut(s, s->repos, code, s->targets, [&] { return EncodeBroadcast(text); }, nullptr);
    }
    if (m_log.Verbose())
        m_log.Line("conn %llu %s \"%s\" to %zu receiver(s)", (unsigned long long)s->id, info->name,
                   text.GetString(), receivers);
    else
        NoteRouted(s, code, receivers);
    // Publishing comes after the local fan-out and uses the sender's own targets, which the
    // receiving side needs for targeted codes.
    if (Publishes(s, code)) m_link->Publish(s->broker, s->repos, code, s->targets, text);
}

void Router::SetState(Session* s, const CString& word) {
    int asked = BcStateFromWord(word.GetString());
    if (asked < 0) {
        m_log.Fault(s->id, "state words that name no state", "conn %llu dropped a message: state word \"%.40s\" names no state",
                   (unsigned long long)s->id, word.GetString());
        return;
    }
    // The wish and the granted state are kept apart. A session asking for BNET while its link is
    // down gets BLOCAL but keeps wantsNet, so a later LinkChanged can raise it to BNET. Rebind
    // runs before NetUp so that the link knows this broker and repository are wanted when it is
    // asked about them.
    s->wantsNet = asked == BNET;
    s->asked = asked;
    Rebind(s);
    int granted = asked;
    if (asked == BNET && !NetUp(s)) granted = BLOCAL;
    const int before = s->state;
    s->state = granted;
    // Silent only when nothing changed and the wish was met: a repeated BNET request that again
    // gets BLOCAL is logged each time.
    if (granted == before && granted == asked) {
        // no change to log
    } else if (granted != asked)
        m_log.Line("conn %llu state %s -> %s (asked for %s; %s)", (unsigned long long)s->id, BcStateWord(before),
                   BcStateWord(granted), BcStateWord(asked),
                   s->broker.empty() ? "no network link" : "its network link is not up");
    else
        m_log.Line("conn %llu state %s -> %s", (unsigned long long)s->id, BcStateWord(before),
                   BcStateWord(granted));
    // The client recorded what it asked for: a BNET request always gets
    // the truth, BNET or BLOCAL (which also marks where the client stands).
    if (asked == BNET) Answer(s, granted);
}

bool Router::NetUp(const Session* s) const {
    return m_link && !s->broker.empty() && m_link->IsUp(s->broker, s->repos);
}

// Makes the session's one hold on the link match its present choice; with nothing changed it does
// nothing. The held names are copies because the session's own have often changed by now, and Drop
// must name the pair that Want was given. Moving from repository "a" to "b" gives Drop(broker,
// "a"), then Want(broker, "b").
void Router::Rebind(Session* s) {
    const bool want = m_link && s->wantsNet && !s->broker.empty();
    if (s->held && (!want || s->heldBroker != s->broker || s->heldRepos != s->repos)) {
        s->held = false;
        m_link->Drop(s->heldBroker, s->heldRepos);
    }
    if (want && !s->held) {
        s->held = true;
        s->heldBroker = s->broker;
        s->heldRepos = s->repos;
        m_link->Want(s->broker, s->repos);
    }
}

// Moves a session that asked for BNET between BNET and BLOCAL as its link comes and goes, and
// tells the client only on a real change. The reason given in why is logged only when the link is
// down although a broker was chosen.
void Router::Refresh(Session* s, const char* why) {
    if (!s->wantsNet) return;
    const int now = NetUp(s) ? BNET : BLOCAL;
    if (s->state == now) return;
    m_log.Line("conn %llu state %s -> %s (%s)", (unsigned long long)s->id, BcStateWord(s->state), BcStateWord(now),
               now == BNET ? "network link up" : s->broker.empty() ? "no network link" : why);
    s->state = now;
    Answer(s, now);
}

void Router::Answer(Session* s, int state) {
    tagBCSTATEMSG msg;
    msg.nType = BCMSG_STATE;
    msg.strState = BcStateWord(state);
    if (Bytes b = EncodeRecord(msg)) Send(s, b);
}

// One buffer may hold a whole gathered run, so the number of messages in it is passed along for
// the counts.
void Router::Send(Session* to, const Bytes& bytes, size_t messages) {
    to->messagesOut += messages;
    to->peer->Deliver(bytes, messages);
}

void Router::LinkChanged(const std::string& broker) {
    // Gathered broadcasts go out before the state answers, which keeps the order for the clients.
    RouteGathered();
    for (auto& kv : m_sessions) {
        Session* s = kv.second.get();
        if (s->broker == broker) Refresh(s, "network link down");
    }
}

// Walks both sorted sets once, advancing whichever is behind. For {"a","d"} and {"b","d"} it
// passes "a", then "b", and meets at "d". An empty set shares nothing, so a targeted notification
// without targets reaches nobody.
static bool ShareTarget(const std::set<std::string>& a, const std::set<std::string>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) ++i;
        else if (*j < *i) ++j;
        else return true;
    }
    return false;
}

// Finds the first full session that a notification from s might reach. Targets are not looked at,
// so it can name one that a particular notification would pass by.
const Session* Router::FullReceiver(const Session* s) const {
    auto it = m_repos.find(s->repos);
    if (it == m_repos.end()) return nullptr;
    for (const Session* r : it->second)
        if (r != s && (r->state == BNET || r->state == BLOCAL) && r->peer && r->peer->Full()) return r;
    return nullptr;
}

// The caller has already narrowed the sessions to one repository. With via null the notification
// is local and both BNET and BLOCAL sessions qualify; with via set it came from that broker, and
// only sessions in state BNET on the same broker do. The targets matter for the two targeted codes
// only.
bool Router::Receives(const Session* r, const Session* from, int code, const std::set<std::string>& targets,
                      const std::string* via) {
    if (r == from) return false;
    if (via ? (r->state != BNET || r->broker != *via) : (r->state != BNET && r->state != BLOCAL)) return false;
    const bool targeted = code == BCMSG_NOTIFY || code == BCMSG_LOCALNOTIFY;
    return !targeted || ShareTarget(targets, r->targets);
}

// Fixes the receivers of a long message before its text is complete. Of three that qualify, two
// ready and one still taking another stream, the two get the frames as they come and the third is
// noted as late, to be served by RouteRecord. Returns 0 when nobody can take frames now; the
// message is then routed whole once it has arrived.
uint64_t Router::BeginStream(Session* s, int code) {
    RouteGathered();
    if (!IsNotification(code)) return 0;
    auto it = m_repos.find(s->repos);
    if (it == m_repos.end()) return 0;
    Stream st;
    st.from = s;
    st.code = code;
    std::vector<Session*> now;
    for (Session* r : it->second) {
        if (!Receives(r, s, code, s->targets, nullptr)) continue;
        if (r->peer->TakesStreams() && !r->peer->Streaming()) now.push_back(r);
        else st.late.push_back(r->id);
    }
    if (now.empty()) return 0;
    const uint64_t id = m_nextStream++;
    for (Session* r : now) {
        st.receivers.push_back(r->id);
        // The message is counted here, once per receiver, since StreamFrame counts nothing.
        ++r->messagesOut;
        r->peer->BeginStream(id);
    }
    m_streams.emplace(id, std::move(st));
    return id;
}

// Passes the same pieces to each receiver still open; one that closed in the middle is skipped.
// False means the stream is not known. The last frame only marks the entry complete: it stays
// until the message itself is routed.
bool Router::StreamFrame(uint64_t stream, const Bytes* pieces, size_t n, bool last) {
    auto it = m_streams.find(stream);
    if (it == m_streams.end()) return false;
    for (uint64_t id : it->second.receivers) {
        auto r = m_sessions.find(id);
        if (r != m_sessions.end()) r->second->peer->StreamFrame(pieces, n, last);
    }
    if (last) it->second.complete = true;
    return true;
}

// A stream's frames were checked one by one: its text has the length its
// beginning declares and no NUL, so with its ';' it is well formed, and
// unless someone needs its text as a record it is not parsed (nor copied)
// again.
bool Router::RouteStreamed(Session* s, const Notification& n) {
    auto it = m_streams.find(n.stream);
    if (it == m_streams.end() || !it->second.complete || n.length == 0 || n.text[n.length - 1] != tarnmsg::kMessageEnd)
        return false;
    const Stream& st = it->second;
    // Late receivers, the verbose log and the network link each need the text. The entry is left
    // in place, so that RouteRecord finds who was served already.
    if (!st.late.empty() || m_log.Verbose() || Publishes(st.from, st.code)) return false;
    RouteGathered();
    ++s->messagesIn;
    NoteRouted(s, st.code, st.receivers.size());
    m_streams.erase(it);
    return true;
}

void Router::AbortStream(uint64_t stream) {
    RouteGathered();
    auto it = m_streams.find(stream);
    // A complete stream is left alone: its receivers have the whole text, and routing the message
    // removes the entry.
    if (it == m_streams.end() || it->second.complete) return;
    // One byte and no marker: the receiver's text is complete and cannot
    // parse (its field is short, and it does not end in ';').
    static const Bytes closer = std::make_shared<const EncodedMessage>("!", 1);
    for (uint64_t id : it->second.receivers) {
        auto r = m_sessions.find(id);
        if (r != m_sessions.end()) r->second->peer->StreamFrame(&closer, 1, true);
    }
    m_log.Note("a long message passed on as it came was cut short for %zu receiver(s)", it->second.receivers.size());
    m_streams.erase(it);
}

// The short way for a notification that needs no record: its text is framed as it stands and only
// the code is replaced. Messages too long for a run are sent on their own, after the run; the
// others are added to it and wait for RouteGathered.
bool Router::RouteText(Session* s, const char* text, size_t len) {
    int code = 0;
    size_t codeAt = 0, total = 0;
    // Exactly one field and the end: with no NUL that is a valid notification.
    if (!tarnmsg::PeekOneField(text, len, &code, &codeAt, &total) || total != len || text[len - 1] != tarnmsg::kMessageEnd)
        return false;
    // The verbose log and the network link work from the parsed text, so such messages are left to
    // the record path.
    if (!IsNotification(code) || m_log.Verbose() || Publishes(s, code)) return false;
    ++s->messagesIn;
    const size_t framed = tarnframe::EncodedSize(len);
    if (framed > kRunMessageBytes) {
        RouteGathered();
        const size_t receivers = FanOut(s, s->repos, code, s->targets, [&] {
            auto bytes = std::make_shared<EncodedMessage>(text, len);
            // codeAt counts from the start of the text, which follows the frame header in the
            // encoded message. The bytes are changed before they become a shared, constant Bytes.
            PutBroadcastCode(bytes->Writable() + tarnframe::kHeaderSize + codeAt);
            return Bytes(std::move(bytes));
        }, nullptr);
        NoteRouted(s, code, receivers);
        return true;
    }
    // A run has one sender and one code, so a single choice of receivers holds for all its
    // messages. It is also sent when the next message would not fit: were kRunBytes 1000, a run of
    // 900 would go out before 200 more are added. The emptied buffer must hold any message that
    // gets here, so kRunMessageBytes may not exceed kRunBytes.
    if (m_run.messages && (m_run.from != s || m_run.code != code || m_run.bytes + framed > kRunBytes))
        RouteGathered();
    if (!m_run.frames) m_run.frames.reset(new char[kRunBytes]);
    // Taken after the possible RouteGathered above, which sets the run back to 0 bytes.
    char* at = m_run.frames.get() + m_run.bytes;
    tarnframe::EncodeMessage(text, len, at);
    PutBroadcastCode(at + tarnframe::kHeaderSize + codeAt);
    m_run.from = s;
    m_run.code = code;
    m_run.bytes += framed;
    ++m_run.messages;
    return true;
}

void Router::RouteGathered() {
    if (!m_run.messages) return;
    const size_t messages = m_run.messages, bytes = m_run.bytes;
    // Cleared before the fan-out, so a call that comes back here during delivery finds nothing to
    // send. The frames themselves stay in the buffer until the encoding below has copied them.
    m_run.messages = m_run.bytes = 0;
    Session* from = m_run.from;
    // Uses the sender's repository and targets as they are now, which is why Handle calls this
    // before it changes either.
    const size_t receivers = FanOut(from, from->repos, m_run.code, from->targets, [&] {
        return std::make_shared<const EncodedMessage>(EncodedMessage::Framed{}, m_run.frames.get(), bytes);
    }, nullptr, messages);
    // Noted once per message, as if each had been routed alone: a run of 3 to 5 receivers gives 3
    // notes of 5.
    for (size_t i = 0; i < messages; ++i) NoteRouted(from, m_run.code, receivers);
}

bool Router::IsNotification(int code) {
    return code == BCMSG_NOTIFY || code == BCMSG_LOCALNOTIFY || code == BCMSG_NOTIFYALL || code == BCMSG_LOCALNOTIFYALL;
}

// The two local codes stay on this machine. What counts is the state granted, not the one asked
// for, so a session held at BLOCAL publishes nothing.
bool Router::Publishes(const Session* s, int code) const {
    return (code == BCMSG_NOTIFY || code == BCMSG_NOTIFYALL) && s->state == BNET && m_link;
}

void Router::NoteRouted(const Session* s, int code, size_t receivers) {
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(code);
    m_log.Note("conn %llu %s to %zu receiver(s)", (unsigned long long)s->id, info ? info->name : "?", receivers);
}

// Sends one broadcast to those of the repository that Receives lets through, in joining order, and
// returns how many there were. It is built only when the first receiver is found, so a
// notification for nobody costs no encoding.
size_t Router::FanOut(const Session* from, const std::string& repos, int code, const std::set<std::string>& targets,
                      const std::function<Bytes()>& broadcast, const std::string* via, size_t messages) {
    auto it = m_repos.find(repos);
    if (it == m_repos.end()) return 0;
    size_t receivers = 0;
    Bytes bytes;  // encoded on the first receiver, then shared
    for (Session* r : it->second) {
        if (!Receives(r, from, code, targets, via)) continue;
        if (!bytes) {
            bytes = broadcast();
            if (!bytes) {
                m_log.Line("dropped a notification: its broadcast could not be built");
                // Building is tried at the first receiver, before anything is sent, so 0 is the
                // true count.
                return 0;
            }
        }
        Send(r, bytes, messages);
        ++receivers;
    }
    return receivers;
}

void Router::DeliverFromNetwork(const std::string& broker, const std::string& repos, int code,
                                const std::set<std::string>& targets, CString text) {
    RouteGathered();
    // There is no sending session to leave out, so from is null; passing the broker limits
    // delivery to sessions in state BNET on it.
    const size_t receivers = FanOut(nullptr, repos, code, targets, [&] { return EncodeBroadcast(text); }, &broker);
    m_log.Note("broker %s: a notification from the network to %zu receiver(s)", broker.c_str(), receivers);
}

void Router::Describe(std::vector<SessionView>* out) const {
    std::vector<const Session*> all;
    for (const auto& kv : m_sessions) all.push_back(kv.second.get());
    // Ids are handed out in rising order, so the view lists sessions in the order they were
    // opened.
    std::sort(all.begin(), all.end(), [](const Session* a, const Session* b) { return a->id < b->id; });
    for (const Session* s : all) {
        SessionView v;
        v.id = s->id;
        v.peer = s->address;
        v.first.assign(s->first.GetString(), static_cast<size_t>(s->first.GetLength()));
        v.second.assign(s->second.GetString(), static_cast<size_t>(s->second.GetLength()));
        v.repos = s->repos;
        v.server = s->server;
        v.targets.assign(s->targets.begin(), s->targets.end());
        v.asked = BcStateWord(s->asked);
        v.state = BcStateWord(s->state);
        v.queuedBytes = s->peer ? s->peer->QueuedBytes() : 0;
        v.queuedMessages = s->peer ? s->peer->QueuedMessages() : 0;
        // Messages still in the run are counted here already, but not yet in the receivers'
        // messagesOut or queues, since this does not call RouteGathered.
        v.messagesIn = s->messagesIn;
        v.messagesOut = s->messagesOut;
        out->push_back(std::move(v));
    }
}

}  // namespace lsrv
