// Puts the notifications of each origin back into its order before they
// are judged, with no I/O: a broker that fails over may redeliver what a
// dead consumer held after what came since (RabbitMQ hands a quorum
// queue's messages round-robin to the old and the new connection of one
// session until it sees the old one gone, then returns the old one's).
// A publication whose number is ahead of the next one expected waits, at
// most `wait`, for the ones before it; what fills the gap goes first, and
// a gap that stays is given up when the wait is over (the receiver then
// counts it missed). Owned by one thread (the bridge's io thread).
#ifndef LSERVER_RESEQUENCER_H
#define LSERVER_RESEQUENCER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BrokerWire.h"

namespace lsrv {

class Resequencer {
public:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::string topic;
        NetNotification n;
    };

    // maxHeld: publications held at once, all origins together; past it the
    // oldest gap is given up. window: a number further ahead than this is
    // passed at once (it cannot make others wait).
    explicit Resequencer(Clock::duration wait = std::chrono::seconds(2), size_t maxHeld = 8192,
                         uint64_t window = 1 << 20)
        : m_wait(wait), m_maxHeld(maxHeld), m_window(window) {}

    // One notification on `topic` (its payload checked): appends to *out
    // what may be judged now, in order.
    void Push(const std::string& topic, NetNotification n, Clock::time_point now, std::vector<Item>* out);
    // Gives up the gaps whose wait is over: appends what they held.
    void Expire(Clock::time_point now, std::vector<Item>* out);
    bool Holding() const { return m_held != 0; }
    // When the first wait ends (Holding() only).
    Clock::time_point NextDeadline() const;
    // Forgets a topic (no longer subscribed): what it held is dropped.
    void Forget(const std::string& topic);

private:
    struct Stream {
        uint64_t next = 0;  // the number expected next
        std::map<uint64_t, NetNotification> held;
        Clock::time_point deadline{};  // when the oldest hold is given up
    };
    using Key = std::pair<std::string, std::string>;  // topic, origin
    // What follows s.next in a row.
    void Release(const Key& key, Stream& s, Clock::time_point now, std::vector<Item>* out);
    // Gives up the first gap.
    void GiveUp(const Key& key, Stream& s, Clock::time_point now, std::vector<Item>* out);

    Clock::duration m_wait;
    size_t m_maxHeld;
    uint64_t m_window;
    size_t m_held = 0;
    std::map<Key, Stream> m_streams;
};

}  // namespace lsrv

#endif
