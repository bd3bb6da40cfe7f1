// Who may connect: addresses of this machine only.
#include <gtest/gtest.h>

#include <algorithm>

#include "Server.h"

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
