// The configuration file: what each line means, what is logged about the
// lines it cannot use (never a value), and how the file itself is read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Config.h"
#include "UnitSupport.h"

using lsrv::BrokerSettings;
using lsrv::NetConfig;
using lsrvunit::CapturedLog;

namespace {

NetConfig Parse(const std::string& text, CapturedLog& cap) {
    std::istringstream in(text);
    return lsrv::ParseConfig(in, "test.conf", cap.log);
}

}  // namespace

TEST(Config, DefaultsAndSectionsPerBroker) {
    CapturedLog cap;
    const NetConfig c = Parse(
        "# Defaults for every broker\n"
        "username = lserver\n"
        "password = secret\r\n"  // a CRLF line end is no part of the value
        "\n"
        "   # an indented comment\n"
        "[mqtts://Broker.Example.org]\n"
        "cafile = /etc/ssl/ca.pem\n"
        "certfile=/etc/tarn/client.pem\n"
        "  keyfile   =   /etc/tarn/client key.pem  \n"
        "insecure = true\n"
        "[ plain ]\n"
        "password = a=b\n"
        "[other:1884]\n",
        cap);
    EXPECT_TRUE(cap.sink.lines.empty()) << cap.sink.All();
    EXPECT_EQ(c.defaults.username, "lserver");
    EXPECT_EQ(c.defaults.password, "secret");
    EXPECT_TRUE(c.defaults.cafile.empty());
    ASSERT_EQ(c.brokers.size(), 3u);

    // A section starts from the defaults; sections are found however the
    // broker is written.
    const BrokerSettings& tls = c.For("mqtts://broker.example.org:8883");
    EXPECT_EQ(tls.username, "lserver");
    EXPECT_EQ(tls.password, "secret");
    EXPECT_EQ(tls.cafile, "/etc/ssl/ca.pem");
    EXPECT_EQ(tls.certfile, "/etc/tarn/client.pem");
    EXPECT_EQ(tls.keyfile, "/etc/tarn/client key.pem");
    EXPECT_TRUE(tls.insecure);
    EXPECT_EQ(c.For("mqtt://plain:1883").password, "a=b");
    EXPECT_FALSE(c.For("mqtt://plain:1883").insecure);
    EXPECT_EQ(c.For("mqtt://other:1884").password, "secret");
    EXPECT_EQ(&c.For("mqtt://unknown:1883"), &c.defaults);
}

TEST(Config, LinesItCannotUseAreLoggedWithoutTheirValues) {
    struct Case {
        const char* text;
        const char* logged;  // the one line logged
    } cases[] = {
        {"passwd = hunter2-value\n", "config test.conf line 1: unknown key or bad value for \"passwd\"; ignored"},
        {"\n# c\ninsecure = yes-value\n", "config test.conf line 3: unknown key or bad value for \"insecure\"; ignored"},
        {"password hunter2-value\n", "config test.conf line 1: not KEY = VALUE; ignored"},
        {"[http://x]\n", "config test.conf line 1: not a broker section; its keys are ignored"},
        {"[mqtt://x\n", "not a broker section"},
        {"[]\n", "not a broker section"},
        {"Username = x-value\n", "unknown key or bad value for \"Username\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        CapturedLog cap;
        const NetConfig cfg = Parse(c.text, cap);
        ASSERT_EQ(cap.sink.lines.size(), 1u) << cap.sink.All();
        EXPECT_NE(cap.sink.lines[0].find(c.logged), std::string::npos) << cap.sink.lines[0];
        EXPECT_EQ(cap.sink.All().find("-value"), std::string::npos) << "a value was logged";
        EXPECT_TRUE(cfg.brokers.empty());
        EXPECT_TRUE(cfg.defaults.password.empty());
        EXPECT_FALSE(cfg.defaults.insecure);
    }

    // The keys of a section that is not understood go nowhere, not to the
    // defaults; the next good section takes keys again.
    CapturedLog cap;
    const NetConfig cfg = Parse("[ftp://x]\npassword = lost\n[x]\nusername = kept\n", cap);
    EXPECT_TRUE(cfg.defaults.password.empty());
    ASSERT_EQ(cfg.brokers.size(), 1u);
    EXPECT_EQ(cfg.For("mqtt://x:1883").username, "kept");
    EXPECT_TRUE(cfg.For("mqtt://x:1883").password.empty());
}

TEST(Config, TheFileItself) {
    lsrvunit::ScratchDir dir;
    const std::string path = dir.Path() + "/lserver.conf";
    struct Case {
        const char* what;
        bool exists, required;
        mode_t mode;
        bool ok;
        const char* logged;     // null: no line but the summary
    } cases[] = {
        {"missing, by default", false, false, 0, true, nullptr},
        {"missing, but given", false, true, 0, false, nullptr},
        {"private", true, true, 0600, true, "configuration " },
        {"readable by others", true, false, 0644, true,
         "is readable by others than its owner (mode 644); it may hold broker passwords: chmod 600 it"},
        {"readable by the group", true, false, 0640, true, "(mode 640)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::remove(path.c_str());
        if (c.exists) {
            std::ofstream(path) << "[a]\n[b]\npassword = x\n";
            chmod(path.c_str(), c.mode);
        }
        CapturedLog cap;
        NetConfig cfg;
        cfg.defaults.username = "untouched";
        std::string error;
        EXPECT_EQ(lsrv::LoadConfig(path, c.required, cap.log, &cfg, &error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error.find("cannot read the configuration file " + path + ": "), 0u) << error;
            EXPECT_TRUE(cap.sink.lines.empty());
            continue;
        }
        if (!c.exists) {
            EXPECT_TRUE(cap.sink.lines.empty()) << cap.sink.All();
            EXPECT_EQ(cfg.defaults.username, "untouched") << "no file: no settings";
            continue;
        }
        EXPECT_EQ(cfg.brokers.size(), 2u);
        EXPECT_EQ(cap.sink.lines.back(), "configuration " + path + ": 2 broker section(s)");
        EXPECT_EQ(cap.sink.lines.size(), c.mode == 0600 ? 1u : 2u) << cap.sink.All();
        EXPECT_TRUE(cap.sink.Has(c.logged)) << cap.sink.All();
    }
}
