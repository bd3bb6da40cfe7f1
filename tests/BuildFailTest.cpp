// Requests whose message cannot be built: this program's builder always
// fails (its definition takes the place of the message library's).
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "tarnmsg61/TarnMsg.h"

bool CTarnMsgBuilder::bBuildMessage(CString& strText) {
    strText.Empty();
    return false;
}

using namespace tt;
using plat::faults::Call;

namespace {

TEST_F(LinkedTest, WithoutATextNothingIsSentYetSetStateRecordsItsState) {
    // The LServer's state message, written out by hand: the builder is off.
    ASSERT_TRUE(peer.WriteMessage("TM1 200 1 4:BNET;"));
    ASSERT_TRUE(client->WaitState(BNET));
    diag.Clear();
    int sends = plat::faults::Calls(Call::send);
    client->SetState(BLOCAL);
    EXPECT_EQ(client->State(), BLOCAL);
    CString s("text");
    client->Notify(s, 0);
    client->NotifyAll(s, 1);
    EXPECT_EQ(plat::faults::Calls(Call::send), sends);
    // The notifications' lines come before the build, so they are written.
    EXPECT_EQ(diag.Lines(), (std::vector<std::string>{"Sending Notify\n", "Sending Local Notify All\n"}));
    EXPECT_TRUE(peer.Silent(milliseconds(30)));
}

}  // namespace
