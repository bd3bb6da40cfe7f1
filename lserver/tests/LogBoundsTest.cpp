// The log stays bounded whatever clients do: a flood of faults cuts the
// connection exactly at the fault limit, and churned connections are
// summarised instead of a pair of lines each.
#include <gtest/gtest.h>

#include <string>

#include "Support.h"

using namespace lsrvtest;

TEST(LogBounds, TheFaultLimitIsExact) {
    LServer server;
    RawClient bad(server.Port());
    try {
        bad.SendBytes(std::string(2u << 20, '\0'));  // a million frames of length 0
    } catch (const std::exception&) {
        // Cut off before all of it was out.
    }
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_TRUE(server.WaitLog("disconnected: 1000 faulty frames or messages")) << server.LogText().substr(0, 3000);
}

TEST(LogBounds, ChurnedConnectionsAreSummarised) {
    LServer server;
    const size_t before = server.LogText().size();
    constexpr int kChurn = 2000;
    for (int i = 0; i < kChurn; ++i) {
        RawClient c(server.Port());
        c.Sync();  // served, then gone
    }
    ASSERT_EQ(server.Stop(), 0);  // the summaries are written at the end
    const std::string log = ReadFile(server.LogPath()).substr(before);
    // Two lines of about 80 bytes each per connection before.
    EXPECT_LT(log.size(), 32u << 10) << log.substr(0, 2000);
    EXPECT_NE(log.find("more line(s) like \"conn # connected from #.#.#.#:#\""), std::string::npos)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}
