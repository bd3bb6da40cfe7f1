// Who may connect: addresses of this machine only.
#include <gtest/gtest.h>

#include <algorithm>

#include "PeerOwner.h"
#include "Server.h"
#include "UnitSupport.h"

namespace {

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

}  // namespace

TEST(PeerCheck, OnlyAddressesOfThisMachine) {
    const auto listening = A("192.0.2.10");
    const std::vector<asio::ip::address> interfaces = {A("198.51.100.7"), A("2001:db8::1"), A("fe80::1")};
    struct Case {
        const char* peer;
        bool own;
        bool asksInterfaces;
    } cases[] = {
        {"127.0.0.1", true, false},
        {"127.201.3.4", true, false},
        {"::1", true, false},
        {"::ffff:127.0.0.1", true, false},
        {"192.0.2.10", true, false},
        {"::ffff:192.0.2.10", true, false},
        {"198.51.100.7", true, true},
        {"::ffff:198.51.100.7", true, true},
        {"2001:db8::1", true, true},
        {"fe80::1%1", true, true},  // the scope does not make it another address
        {"2001:db8::2", false, true},
        {"203.0.113.5", false, true},
        {"::ffff:203.0.113.5", false, true},
        {"::", false, true},
        {"0.0.0.0", false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.peer);
        int asked = 0;
        EXPECT_EQ(lsrv::IsOwnAddress(A(c.peer), listening, [&] {
                      ++asked;
                      return interfaces;
                  }),
                  c.own);
        EXPECT_EQ(asked, c.asksInterfaces ? 1 : 0);
    }
    // Without a readable interface list only loopback and the address listened at count.
    auto none = [] { return std::vector<asio::ip::address>(); };
    EXPECT_TRUE(lsrv::IsOwnAddress(A("127.0.0.1"), listening, none));
    EXPECT_FALSE(lsrv::IsOwnAddress(A("198.51.100.7"), listening, none));
}

TEST(PeerCheck, TheMachinesInterfacesIncludeLoopback) {
    const auto list = lsrv::InterfaceAddresses();
    EXPECT_NE(std::find(list.begin(), list.end(), A("127.0.0.1")), list.end());
}

// Who may connect: what the LServer does with each answer of the system
// about a peer's owner, and what it logs.
TEST(PeerGate, OnlyOurOwnUsersPeersAreServed) {
    using lsrv::PeerOwner;
    struct Case {
        const char* name;
        PeerOwner owner;
        bool serveUnchecked;
        bool served;
        const char* line;   // in the log, "" for none
        const char* state;  // for the status afterwards
    } cases[] = {
        {"ours", PeerOwner::kOurs, false, true, "", "on"},
        {"another user's", PeerOwner::kOther, false, false, "its socket belongs to uid 1001, not to this", "on"},
        {"cannot tell", PeerOwner::kUnknown, true, false, "cannot tell which user owns its socket", "on"},
        {"no lookup", PeerOwner::kUnavailable, false, false, "peer_check = off in the configuration", "refusing"},
        {"no lookup, unchecked", PeerOwner::kUnavailable, true, true, "served without that check", "unavailable"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        lsrvunit::CapturedLog c;
        lsrv::PeerGate gate(c.log, k.serveUnchecked);
        auto now = std::chrono::steady_clock::now();
        gate.SetClock([&now] { return now; });
        for (int i = 0; i < 100; ++i) EXPECT_EQ(gate.Admit(k.owner, 1001, "127.0.0.1:5000"), k.served);
        EXPECT_STREQ(gate.State(), k.state);
        // Once, however many connections: a refusal line per 10 s, the
        // missing lookup once.
        if (*k.line) {
            EXPECT_EQ(c.sink.Count(k.line), 1u) << c.sink.All();
        }
        EXPECT_LE(c.sink.lines.size(), k.owner == PeerOwner::kUnavailable && !k.served ? 2u : 1u) << c.sink.All();
        if (!k.served) {
            now += std::chrono::seconds(10);
            gate.Admit(k.owner, 1001, "127.0.0.1:5001");
            EXPECT_TRUE(c.sink.Has("(and 99 more refused since the last line)")) << c.sink.All();
        }
    }
}
