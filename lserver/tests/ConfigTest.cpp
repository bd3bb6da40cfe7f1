// The configuration file: what each line means, what is logged about the
// lines it cannot use (never a value), and how the file itself is read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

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
        "# Defaults for every broker: trust settings only\n"
        "cafile = /etc/ssl/default.pem\n"
        "max_brokers = 3\r\n"  // a CRLF line end is no part of the value
        "session_expiry = 60\n"
        "\n"
        "   # an indented comment\n"
        "[mqtts://Broker.Example.org]\n"
        "cafile = /etc/ssl/ca.pem\n"
        "username = lserver\n"
        "password = secret\n"
        "certfile=/etc/tarn/client.pem\n"
        "  keyfile   =   /etc/tarn/client key.pem  \n"
        "insecure = true\n"
        "key = sign-me\n"
        "session_expiry = 0\n"
        "[ plain ]\n"
        "password = a=b\n"
        "allow_plaintext_password = true\n"
        "[other:1884]\n",
        cap);
    EXPECT_TRUE(cap.sink.lines.empty()) << cap.sink.All();
    EXPECT_EQ(c.defaults.cafile, "/etc/ssl/default.pem");
    EXPECT_EQ(c.maxBrokers, 3);
    ASSERT_EQ(c.brokers.size(), 3u);

    // A section starts from the defaults; sections are found however the
    // broker is written.
    const BrokerSettings& tls = c.For("mqtts://broker.example.org:8883");
    EXPECT_EQ(tls.username, "lserver");
    EXPECT_EQ(tls.password, "secret");
    EXPECT_EQ(tls.cafile, "/etc/ssl/ca.pem");
    EXPECT_EQ(tls.certfile, "/etc/tarn/client.pem");
    EXPECT_EQ(tls.keyfile, "/etc/tarn/client key.pem");
    EXPECT_EQ(tls.key, "sign-me");
    EXPECT_TRUE(tls.insecure);
    EXPECT_EQ(c.For("mqtt://plain:1883").password, "a=b");
    EXPECT_TRUE(c.For("mqtt://plain:1883").allowPlaintextPassword);
    EXPECT_FALSE(c.For("mqtt://plain:1883").insecure);
    EXPECT_EQ(tls.sessionExpiry, 0);
    EXPECT_EQ(c.For("mqtt://other:1884").sessionExpiry, 60);
    EXPECT_EQ(c.For("mqtt://other:1884").cafile, "/etc/ssl/default.pem");
    EXPECT_TRUE(c.For("mqtt://other:1884").password.empty());
    EXPECT_EQ(&c.For("mqtt://unknown:1883"), &c.defaults);
}

TEST(Config, CredentialsInTheDefaultsAreIgnored) {
    // The defaults serve any broker a client names: a credential there
    // would go to whatever listens at an address of the client's choice.
    CapturedLog cap;
    const NetConfig c = Parse("username = u0\npassword = p0-value\ncertfile = /c\nkeyfile = /k\nkey = k0-value\n"
                              "allow_plaintext_password = true\ncafile = /ca\n",
                              cap);
    EXPECT_TRUE(c.defaults.username.empty());
    EXPECT_TRUE(c.defaults.password.empty());
    EXPECT_TRUE(c.defaults.certfile.empty());
    EXPECT_TRUE(c.defaults.keyfile.empty());
    EXPECT_TRUE(c.defaults.key.empty());
    EXPECT_FALSE(c.defaults.allowPlaintextPassword);
    EXPECT_EQ(c.defaults.cafile, "/ca");
    ASSERT_EQ(cap.sink.lines.size(), 6u) << cap.sink.All();
    EXPECT_TRUE(cap.sink.Has("config test.conf line 2: \"password\" belongs in a broker's own section, not in the "
                             "defaults; ignored"))
        << cap.sink.All();
    EXPECT_EQ(cap.sink.All().find("-value"), std::string::npos) << "a value was logged";
}

// Loopback is what every address of the name is, never what its text
// looks like; a password in clear then goes to the address checked.
TEST(Config, APasswordInClearGoesOnlyToLoopbackUnlessAllowed) {
    const std::map<std::string, std::vector<std::string>> names = {
        {"broker.example", {"192.0.2.7"}},
        {"127.broker.test", {"10.77.0.1"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"half.test", {"127.0.0.1", "10.0.0.1"}},
        {"mapped.test", {"::ffff:127.0.0.2"}},
        {"unknown.test", {}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"::1", {"::1"}},
        {"10.1.2.3", {"10.1.2.3"}},
    };
    const lsrv::HostResolver resolve = [&](const std::string& host) {
        auto it = names.find(host);
        return it == names.end() ? std::vector<std::string>{} : it->second;
    };
    struct Case {
        const char* broker;
        const char* password;
        bool allow;
        const char* connectTo;  // null: refused
    } cases[] = {
        {"mqtt://broker.example:1883", "pw", false, nullptr},
        {"mqtt://broker.example:1883", "pw", true, "broker.example"},
        {"mqtts://broker.example:8883", "pw", false, "broker.example"},
        {"mqtt://127.broker.test:1883", "pw", false, nullptr},
        {"mqtt://half.test:1883", "pw", false, nullptr},
        {"mqtt://unknown.test:1883", "pw", false, nullptr},
        {"mqtt://10.1.2.3:1883", "pw", false, nullptr},
        {"mqtt://127.0.0.1:1883", "pw", false, "127.0.0.1"},
        {"mqtt://[::1]:1883", "pw", false, "::1"},
        {"mqtt://localhost:1883", "pw", false, "127.0.0.1"},
        {"mqtt://mapped.test:1883", "pw", false, "::ffff:127.0.0.2"},
        {"mqtt://broker.example:1883", "", false, "broker.example"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.broker);
        lsrv::BrokerAddress node;
        ASSERT_TRUE(lsrv::ParseBroker(k.broker, &node));
        BrokerSettings s;
        s.password = k.password;
        s.allowPlaintextPassword = k.allow;
        std::string host;
        const std::string why = lsrv::RefuseBroker(node, s, resolve, &host);
        if (k.connectTo) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(host, k.connectTo);
        } else {
            EXPECT_NE(why.find("allow_plaintext_password = true"), std::string::npos) << why;
        }
    }
    // The real resolver: a numeric host is itself.
    EXPECT_EQ(lsrv::ResolveHost("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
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
        {"session_expiry = -1\n", "unknown key or bad value for \"session_expiry\""},
        {"session_expiry = 99999999\n", "unknown key or bad value for \"session_expiry\""},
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
        // Not read at all: someone else could send the credentials anywhere.
        {"writable by the group", true, false, 0620, true, "may be written by group or others (chmod go-w it): not read"},
        {"writable by others, given", true, true, 0602, false, "may be written by group or others"},
        {"another user's", true, false, 0600, true, "is owned by uid 65534, not by this user: not read"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::remove(path.c_str());
        const bool otherOwner = std::string(c.what) == "another user's";
        if (otherOwner && geteuid() != 0) continue;  // only root can give a file away
        if (c.exists) {
            std::ofstream(path) << "[a]\n[b]\npassword = x\n";
            chmod(path.c_str(), c.mode);
            if (otherOwner) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        }
        const bool refused = c.logged && std::string(c.logged).find("not read") != std::string::npos;
        CapturedLog cap;
        NetConfig cfg;
        cfg.defaults.username = "untouched";
        std::string error;
        EXPECT_EQ(lsrv::LoadConfig(path, c.required, cap.log, &cfg, &error), c.ok);
        if (!c.ok && !c.exists) {
            EXPECT_EQ(error.find("cannot read the configuration file " + path + ": "), 0u) << error;
            EXPECT_TRUE(cap.sink.lines.empty());
            continue;
        }
        if (!c.ok || refused) {
            EXPECT_TRUE(cap.sink.Has(c.logged)) << cap.sink.All();
            EXPECT_TRUE(cfg.brokers.empty());
            if (!c.ok) {
                EXPECT_NE(error.find("not read"), std::string::npos) << error;
            }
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

// The bounds, marks and times: keys before the first section, numbers only.
TEST(Config, Limits) {
    CapturedLog cap;
    const lsrv::Limits d;
    NetConfig c = Parse(
        "queue_high_bytes = 2000000\n"
        "queue_low_messages = 10\n"
        "stall_timeout = 2.5\n"
        "frame_timeout = 1\n"
        "input_budget_bytes = 200000000\n"
        "fault_limit = 50\n"
        "log_rotate_bytes = 65536\n"
        "poll_us = 0\n"
        "stream_wait = 1.5\n"
        "[mqtt://x]\n"
        "fault_limit = 7\n",  // not in a section: a broker key it is not
        cap);
    EXPECT_EQ(c.limits.queueHighBytes, 2000000u);
    EXPECT_EQ(c.limits.queueLowMessages, 10u);
    EXPECT_EQ(c.limits.stallSeconds, 2.5);
    EXPECT_EQ(c.limits.frameSeconds, 1.0);
    EXPECT_EQ(c.limits.inputBudgetBytes, 200000000u);
    EXPECT_EQ(c.limits.faultLimit, 50u);
    EXPECT_EQ(c.limits.logRotateBytes, 65536u);
    EXPECT_EQ(c.limits.pollMicros, 0u);
    EXPECT_EQ(c.limits.streamWaitSeconds, 1.5);
    EXPECT_EQ(c.limits.queueMaxBytes, d.queueMaxBytes);
    EXPECT_TRUE(cap.sink.Has("line 11: unknown key")) << cap.sink.All();

    struct Case {
        const char* text;
        const char* logged;
    } bad[] = {
        {"fault_limit = -1\n", "bad value for \"fault_limit\"; the default stays"},
        {"fault_limit = 0\n", "bad value"},
        {"input_budget_bytes = 100000000\n", "bad value"},  // less than one longest message takes
        {"queue_max_bytes = 12MiB\n", "bad value"},
        {"stall_timeout = soon\n", "bad value"},
        {"frame_timeout = 0\n", "bad value"},
        {"poll_us = 10001\n", "bad value"},  // a loop that would hardly ever sleep
        {"queue_low_bytes = 9000000\n", "low < high <= max"},
        {"queue_max_messages = 10\n", "low < high <= max"},
    };
    for (auto& b : bad) {
        SCOPED_TRACE(b.text);
        CapturedLog bc;
        c = Parse(b.text, bc);
        EXPECT_TRUE(bc.sink.Has(b.logged)) << bc.sink.All();
        EXPECT_EQ(c.limits.faultLimit, d.faultLimit);
        EXPECT_EQ(c.limits.queueLowBytes, d.queueLowBytes);
        EXPECT_EQ(c.limits.queueMaxMessages, d.queueMaxMessages);
        EXPECT_EQ(c.limits.frameSeconds, d.frameSeconds);
        EXPECT_EQ(c.limits.pollMicros, d.pollMicros);
    }
}

// In a folder that someone else may write, the file is swapped while the
// LServer starts: between our own file, one that others may write, a
// symbolic link to a file of theirs and a FIFO. What is read is what was
// checked: never theirs, and no start hangs.
TEST(Config, ASwappedFileIsNeverRead) {
    lsrvunit::ScratchDir dir;
    const std::string path = dir.Path() + "/lserver.conf";
    const std::string mine = dir.Path() + "/mine", writable = dir.Path() + "/writable", link = dir.Path() + "/link",
                      fifo = dir.Path() + "/fifo", theirs = dir.Path() + "/theirs";
    std::ofstream(mine) << "[mine]\n";
    chmod(mine.c_str(), 0600);
    std::ofstream(writable) << "[attacker]\n";
    chmod(writable.c_str(), 0666);
    std::ofstream(theirs) << "[attacker]\n";
    chmod(theirs.c_str(), 0600);  // a file of ours the attacker points at
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Hard links of each into the swapper's own names, renamed in turn.
    const std::string swap[] = {mine, writable, link, fifo};
    ASSERT_EQ(::link(mine.c_str(), path.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned i = 0; !stop; ++i) {
            const std::string& from = swap[i % 4];
            const std::string tmp = dir.Path() + "/tmp";
            // A link of the same file (or of the link itself) moved into place at once.
            if (::link(from.c_str(), tmp.c_str()) != 0) continue;
            ::rename(tmp.c_str(), path.c_str());
        }
    });
    int mineRead = 0, attackerRead = 0;
    for (int start = 0; start < 1000; ++start) {
        CapturedLog cap;
        NetConfig cfg;
        std::string error;
        lsrv::LoadConfig(path, false, cap.log, &cfg, &error);
        mineRead += cfg.brokers.count("mqtt://mine:1883") != 0;
        attackerRead += cfg.brokers.count("mqtt://attacker:1883") != 0;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(attackerRead, 0);
    EXPECT_GT(mineRead, 0);
}
