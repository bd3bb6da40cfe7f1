// The rows through the LServer, with the shipped client library.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Proc.h"
#include "Rows.h"
#include "Tally.h"
#include "tarnlclient61/TarnClient.h"
#include "tarnmsg61/Frame.h"
#include "testkit/Codec.h"
#include "testkit/RawClient.h"

namespace perf {

namespace {

using std::chrono::milliseconds;

// Being customer and tally at once, it counts directly in the client's callback, and the pointer
// to its Tally part can go to AllWarm and CollectFanout.
class Receiver : public CTarnClientCustomer, public Tally {
public:
    void BroadcastReceived(CString& s) override { Count(s.GetString(), static_cast<size_t>(s.GetLength())); }
};

// A customer and its client, destroyed client first.
template <class Customer>
struct Peer {
    // Declared before the client because members are destroyed in reverse order: the client holds
    // a pointer to the customer and must go first.
    Customer customer;
    std::unique_ptr<CTarnClient> client;
    // A client left in BOFF sends but receives nothing.
    void Open(int port, const std::string& repos, bool receive = true) {
        client.reset(new CTarnClient(&customer, port));
        CString r(repos.c_str());
        client->SetRepos(r);
        if (receive) client->SetState(BLOCAL);
    }
};

// The length is passed along with the bytes, so the text is not measured again.
void Notify(CTarnClient& c, const std::string& text) {
    CString t(text.data(), static_cast<int>(text.size()));
    c.NotifyAll(t, 0);
}

// Sends warm-ups from `sender` until `ready()` or the limit.
bool WarmUpFrom(CTarnClient& sender, const std::function<bool()>& ready) {
    return WarmUp(ready, [&] { Notify(sender, "w"); });
}

}  // namespace

namespace {

// A sender that writes the protocol's frames itself, many messages per
// write, as a client that queued its requests for a thread of its own
// would: the server, not the client library's one send per message, sets
// the pace.
class BatchSender {
public:
    BatchSender(int port, const std::string& repos) : m_raw(port) { m_raw.Repos(repos); }
    void Send(const std::string& text) {
        const std::string msg = tk::BuildText(106, {text});
        // The frame is encoded straight into the grown tail of the buffer, so messages lie back to
        // back without a copy in between.
        const size_t at = m_out.size();
        m_out.resize(at + tarnframe::EncodedSize(msg.size()));
        tarnframe::EncodeMessage(msg.data(), msg.size(), &m_out[at]);
        // The check follows the append, so a write may exceed 64 KiB by part of a frame. Whatever
        // stays below the limit waits for the caller's Flush.
        if (m_out.size() >= kBatch) Flush();
    }
    void Flush() {
        if (!m_out.empty()) m_raw.SendBytes(m_out);
        m_out.clear();
    }

private:
    static constexpr size_t kBatch = 64 * 1024;
    tk::RawClient m_raw;
    std::string m_out;
};

}  // namespace

// Builds the same message as BatchSender::Send and asks the encoder for its size, so the figure
// follows the framing without a constant of its own.
size_t NotifyFrameBytes(size_t textBytes) {
    return tarnframe::EncodedSize(tk::BuildText(106, {std::string(textBytes, 'x')}).size());
}

// Opens all peers, warms up each repository, then measures: SendAll drives the senders while the
// receivers count in their callbacks, and CollectFanout waits for the rest. Each early return
// leaves ok false and says why in note.
FanoutResult TarnFanout(int port, const FanoutShape& shape, const std::string& tag, int server, bool batched) {
    FanoutResult r;
    // Receivers first, repository by repository; senders stay BOFF: they do
    // not receive each other's messages. Sender s belongs to repository
    // s / shape.senders.
    std::vector<std::unique_ptr<Peer<Receiver>>> receivers, senders;
    // Only one of senders and batchSenders is filled, as batched decides. Both are indexed across
    // repositories: with 2 senders each, sender 3 is the second of repository 1.
    std::vector<std::unique_ptr<BatchSender>> batchSenders;
    try {
        for (int g = 0; g < shape.repositories; ++g) {
            const std::string repos = "fanout-" + tag + "-" + std::to_string(g);
            for (int i = 0; i < shape.receivers; ++i) {
                receivers.emplace_back(new Peer<Receiver>);
                receivers.back()->Open(port, repos);
            }
            for (int i = 0; i < shape.senders; ++i) {
                if (batched) {
                    batchSenders.emplace_back(new BatchSender(port, repos));
                    continue;
                }
                senders.emplace_back(new Peer<Receiver>);
                senders.back()->Open(port, repos, false);
            }
        }
    } catch (const std::exception& e) {
        r.note = e.what();
        return r;
    }
    // One message from sender s; false when its link ended.
    auto send = [&](int s, const std::string& text) {
        if (!batched) {
            Notify(*senders[static_cast<size_t>(s)]->client, text);
            return true;
        }
        // An exception must not leave a sender's thread, where it would end the process through
        // std::terminate, so it becomes false and SendAll reports it.
        try {
            batchSenders[static_cast<size_t>(s)]->Send(text);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // Sends what is left below the batch size; without it the tail of a batched run would stay in
    // the buffer. Unbatched senders have nothing to flush.
    auto flush = [&](int s) {
        try {
            if (batched) batchSenders[static_cast<size_t>(s)]->Flush();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // Each repository's first sender warms its own receivers up.
    for (int g = 0; g < shape.repositories; ++g) {
        std::vector<const Tally*> tallies;
        // Receivers were added repository by repository, so with 8 each, repository 1 owns indexes
        // 8 to 15.
        for (int i = 0; i < shape.receivers; ++i)
            tallies.push_back(&receivers[static_cast<size_t>(g * shape.receivers + i)]->customer);
        const int first = g * shape.senders;
        // A single "w" is far below the batch size, so each warm-up needs its own flush to leave
        // at all.
        if (!WarmUp([&] { return AllWarm(tallies); }, [&] { send(first, "w") && flush(first); })) {
            r.note = "receivers never registered (is the server up?)";
            return r;
        }
    }
    std::vector<const Tally*> tallies;
    for (auto& p : receivers) tallies.push_back(&p->customer);

    // Started after the warm-up, so that connecting and registering do not count as delivery cost.
    CpuMeter cpu(server);
    cpu.Start();
    long long t0 = 0, tSent = 0;
    const bool ok = SendAll(
        shape,
        [&](int s, const std::vector<std::string>& texts) {
            for (const auto& t : texts)
                if (!send(s, t)) return false;
            return flush(s);
        },
        &t0, &tSent);
    if (!ok) {
        r.note = "a sender's link ended";
        return r;
    }

    CollectFanout(tallies, shape, t0, tSent, r);
    // Stopped only after the collection, because the server may still be delivering when the last
    // send has returned.
    const double used = cpu.Stop();
    // Turns the fraction back into the number of receptions. With the default shape, 400000
    // receptions for 0.8 s of CPU time come to 2 µs each. Nothing received leaves cpuUs at 0.
    const double got = r.fraction * static_cast<double>(shape.Receptions());
    if (used >= 0 && got > 0) r.cpuUs = used / got * 1e6;
    return r;
}

namespace {

// Sends every text back unchanged, warm-ups included: their return is what sets the Pinger's warm
// flag.
class Echo : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& s) override {
        // Null until TarnRoundTrip has stored the client, as texts can arrive once Open has run.
        // One dropped then does no harm, because warm-ups are repeated.
        if (CTarnClient* c = self.load()) c->NotifyAll(s, 0);
    }
    std::atomic<CTarnClient*> self{nullptr};
};

// Times each trip in its own callback and sends the next from there, so
// that no thread hand-off of ours is in the measured path.
class Pinger : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& s) override {
        // Read before anything else, so that the checks and the bookkeeping below stay out of the
        // sample.
        const auto now = Clock::now();
        if (s.GetLength() == 0 || s[0] != 'm') {
            warm.store(true);
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(now - sentAt).count());
        if (static_cast<int>(samples.size()) < trips) {
            // Taken anew rather than reusing now, so the time spent storing the sample is not
            // charged to the next trip.
            sentAt = Clock::now();
            self.load()->NotifyAll(text, 0);
        } else {
            // Set after the last sample and never followed by another send, so the waiting thread
            // can read samples once it sees this flag.
            done.store(true);
        }
    }
    // Sends the first trip only; the callback sends the others. It needs self and text in place
    // and the warm-up finished, since sentAt is a plain member that the callback reads.
    void Start() {
        sentAt = Clock::now();
        self.load()->NotifyAll(text, 0);
    }
    std::atomic<CTarnClient*> self{nullptr};
    std::atomic<bool> warm{false}, done{false};
    CString text;
    int trips = 0;
    Clock::time_point sentAt;
    std::vector<double> samples;
};

}  // namespace

RoundTripResult TarnRoundTrip(int port, int trips, int size, const std::string& tag) {
    RoundTripResult r;
    const std::string repos = "rtt-" + tag;
    Peer<Echo> echo;
    echo.Open(port, repos);
    echo.customer.self = echo.client.get();
    Peer<Pinger> pinger;
    std::string text = MeasuredText(0, 0, size);
    pinger.customer.text = CString(text.data(), static_cast<int>(text.size()));
    pinger.customer.trips = trips;
    // Reserved up front so that no reallocation falls between trips. Text, trips and samples are
    // all set before Open, after which callbacks may run.
    pinger.customer.samples.reserve(static_cast<size_t>(trips));
    pinger.Open(port, repos);
    pinger.customer.self = pinger.client.get();
    if (!WarmUpFrom(*pinger.client, [&] { return pinger.customer.warm.load(); })) {
        r.note = "no echo";
        return r;
    }
    pinger.customer.Start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!pinger.customer.done.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
    if (!pinger.customer.done.load()) {
        r.note = "round trips did not finish in 30 s";
        return r;
    }
    r.p50 = Percentile(pinger.customer.samples, 0.50);
    r.p99 = Percentile(pinger.customer.samples, 0.99);
    r.ok = true;
    return r;
}

namespace {

class BigReceiver : public CTarnClientCustomer {
public:
    void BroadcastReceived(CString& s) override {
        // The warm-up is the single character "w", so a measured message needs at least 2 bytes.
        if (s.GetLength() < 2) {
            warm.store(true);
            return;
        }
        // Arrival is noted before the content is looked at, so the check does not lengthen the
        // transfer.
        at = Clock::now();
        length = s.GetLength();
        // Compares both ends with the repeating alphabet that TarnLargeMessage writes: for a
        // length of 28 the last index is 27, 27 % 26 is 1, so a 'b' is expected.
        intact = s[0] == 'a' && s[s.GetLength() - 1] == static_cast<char>('a' + (s.GetLength() - 1) % 26);
        // Raised last: at, length and intact are plain members, and this atomic step is what makes
        // them visible to the thread waiting on got.
        got.fetch_add(1);
    }
    std::atomic<bool> warm{false};
    std::atomic<int> got{0};
    Clock::time_point at;  // of the last one, read once `got` has moved
    int length = 0;
    bool intact = false;
};

}  // namespace

// Sends one message at a time and waits for each, so the receiver's plain members are not
// overwritten while they are read here.
LargeResult TarnLargeMessage(int port, size_t bytes, int count, const std::string& tag) {
    LargeResult r;
    const std::string repos = "large-" + tag;
    Peer<BigReceiver> rx;
    rx.Open(port, repos);
    Peer<Receiver> tx;
    tx.Open(port, repos);
    if (!WarmUpFrom(*tx.client, [&] { return rx.customer.warm.load(); })) {
        r.note = "receiver never registered";
        return r;
    }
    std::string big(bytes, 'a');
    for (size_t i = 0; i < bytes; ++i) big[i] = static_cast<char>('a' + i % 26);
    CString text(big.data(), static_cast<int>(big.size()));
    std::vector<double> later;
    for (int k = 0; k < count; ++k) {
        const auto t0 = Clock::now();
        tx.client->NotifyAll(text, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (rx.customer.got.load() <= k && Clock::now() < deadline) std::this_thread::yield();
        // Message k has arrived once got exceeds k: the first (k = 0) needs got to be 1.
        if (rx.customer.got.load() <= k) {
            r.note = "not delivered in 20 s";
            return r;
        }
        if (rx.customer.length != static_cast<int>(bytes) || !rx.customer.intact) {
            r.note = "delivered damaged";
            return r;
        }
        // Runs from just before NotifyAll to the receiver's callback: 10000000 bytes in 0.02 s
        // give 500.
        const double mbps = static_cast<double>(bytes) / Seconds(rx.customer.at - t0) / 1e6;
        if (k == 0) r.first = mbps;
        else later.push_back(mbps);
    }
    // With a count of 1 there are no later transfers and the median of nothing is 0.
    r.later = Median(later);
    r.ok = true;
    return r;
}

IdleResult TarnIdleClients(int port, int pid, int clients) {
    IdleResult r;
    long hwm = 0;
    // Read before the first client connects, so that the difference to rssKiB shows what the
    // sessions added.
    if (!MemoryOf(pid, &r.baseKiB, &hwm)) {
        r.note = "cannot read the LServer's memory";
        return r;
    }
    std::vector<std::unique_ptr<Peer<Receiver>>> peers;
    peers.reserve(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        peers.emplace_back(new Peer<Receiver>);
        peers.back()->Open(port, "idle");
    }
    Peer<Receiver> sender;
    sender.Open(port, "idle");
    // One warm-up seen by all proves that every session exists.
    std::vector<const Tally*> tallies;
    for (auto& p : peers) tallies.push_back(&p->customer);
    // Allows 30 s instead of the default 10, as one slow registration among many clients holds up
    // the whole row.
    bool warm = WarmUp([&] { return AllWarm(tallies); }, [&] { Notify(*sender.client, "w"); }, 30);
    if (!warm) {
        r.note = "not every client registered";
        return r;
    }
    std::this_thread::sleep_for(milliseconds(300));
    MemoryOf(pid, &r.rssKiB, &r.hwmKiB);
    r.clients = clients;
    r.ok = true;
    return r;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks the nearest rank without interpolating. For 100 samples and p = 0.99, 0.99 * 99 + 0.5 is
// 98.51, so the sorted element at index 98 is returned.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace perf
