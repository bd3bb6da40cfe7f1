// Where the configuration lets credentials go, and which files it trusts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Config.h"
#include "Log.h"

namespace {

// Owns one scratch directory for the length of a test: mkdtemp replaces the X's in the array with
// a unique suffix, and the destructor removes the directory with whatever the test left in it.
// Pass it by reference, since a copy's destructor would delete the same directory.
struct Dir {
    Dir() {
        char t[] = "/tmp/tarn-conf-XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // The stream is a temporary, so the text is written and the file closed before the mode
    // changes. The explicit chmod gives exactly `mode`, which creation alone would not, as the
    // umask applies there.
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        std::string p = path + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string path;
};

std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `error` is what LoadConfig hands its caller, `log` what it wrote to the log. They are kept apart
// because a skipped optional file gives ok with only a log line to show for it.
struct Loaded {
    bool ok = false;
    lsrv::NetConfig cfg;
    std::string error, log;
};

// The inner block destroys the Log before its file is read back. Removing the file afterwards
// keeps one load's lines out of the next result when two loads share a Dir.
Loaded Load(const Dir& d, const std::string& path, bool required) {
    Loaded r;
    {
        lsrv::Log log;
        std::string e;
        EXPECT_TRUE(log.Open(d.path + "/log", false, &e)) << e;
        r.ok = lsrv::LoadConfig(path, required, log, &r.cfg, &r.error);
    }
    r.log = Slurp(d.path + "/log");
    std::remove((d.path + "/log").c_str());
    return r;
}

}  // namespace

TEST(ConfigTrust, CredentialsComeOnlyFromABrokersOwnSection) {
    Dir d;
    // The same keys stand before the section and inside it with different values (u0 and u1, k0
    // and k1), so a failed check shows which place a value came from.
    const std::string p = d.Write("c", "username = u0\npassword = p0-secret\nkey = k0\ncafile = /ca\nmax_brokers = 3\n"
                                       "[mqtt://broker.example:1883]\nusername = u1\npassword = p1\nkey = k1\n"
                                       "allow_plaintext_password = true\n");
    Loaded r = Load(d, p, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.cfg.defaults.username.empty());
    EXPECT_TRUE(r.cfg.defaults.password.empty());
    EXPECT_TRUE(r.cfg.defaults.key.empty());
    EXPECT_EQ(r.cfg.defaults.cafile, "/ca");  // trust settings stay
    EXPECT_EQ(r.cfg.maxBrokers, 3);
    const lsrv::BrokerSettings& s = r.cfg.For("mqtt://broker.example:1883");
    EXPECT_EQ(s.username, "u1");
    EXPECT_EQ(s.password, "p1");
    EXPECT_EQ(s.key, "k1");
    EXPECT_TRUE(s.allowPlaintextPassword);
    // The section sets no cafile, so this value is inherited from the defaults.
    EXPECT_EQ(s.cafile, "/ca");
    // An unnamed broker gets no credentials at all.
    EXPECT_TRUE(r.cfg.For("mqtt://127.0.0.1:9").password.empty());
    EXPECT_NE(r.log.find("\"password\" belongs in a broker's own section"), std::string::npos) << r.log;
    // The warning may name the key but must not repeat the secret.
    EXPECT_EQ(r.log.find("p0-secret"), std::string::npos) << r.log;
}

TEST(ConfigTrust, APasswordInClearGoesOnlyToLoopbackUnlessAllowed) {
    struct Case {
        const char* broker;
        std::string password;
        bool allow;
        bool refused;
    } cases[] = {
        {"mqtt://broker.example:1883", "pw", false, true},
        {"mqtt://broker.example:1883", "pw", true, false},
        {"mqtts://broker.example:8883", "pw", false, false},
        {"mqtt://127.0.0.1:1883", "pw", false, false},
        {"mqtt://[::1]:1883", "pw", false, false},
        {"mqtt://localhost:1883", "pw", false, false},
        {"mqtt://broker.example:1883", "", false, false},
    };
    for (const Case& k : cases) {
        lsrv::BrokerSettings s;
        s.password = k.password;
        s.allowPlaintextPassword = k.allow;
        // A non-null result is the refusal. The first two rows differ only in `allow`, and the
        // last shows that without a password a remote plaintext broker is accepted.
        EXPECT_EQ(lsrv::RefuseBroker(k.broker, s) != nullptr, k.refused) << k.broker << " allow=" << k.allow;
    }
}

TEST(ConfigTrust, AFileOthersCouldChangeIsNotRead) {
    Dir d;
    const std::string text = "[mqtt://127.0.0.1:1883]\nusername = u\n";
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        bool read;
        const char* logged;
    } cases[] = {
        {"private", 0600, false, true, nullptr},
        {"readable by others", 0644, false, true, "readable by others"},
        {"group-writable", 0620, false, false, "may be written by group or others"},
        {"world-writable", 0602, false, false, "may be written by group or others"},
        {"another user's", 0600, true, false, "is owned by uid 65534"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.otherOwner && geteuid() != 0) continue;  // only root can give a file away
        // The case name is also the file name, so it must not contain a slash.
        const std::string p = d.Write(k.name, text, k.mode);
        if (k.otherOwner) {
            ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        }
        // The text names one broker, so the count tells a file that was read (1) from one that was
        // skipped (0); skipping an optional file is still ok.
        Loaded optional = Load(d, p, false);
        EXPECT_TRUE(optional.ok);
        EXPECT_EQ(optional.cfg.brokers.size(), k.read ? 1u : 0u);
        if (k.logged) {
            EXPECT_NE(optional.log.find(k.logged), std::string::npos) << optional.log;
        }
        // The same file, now required: refusing to read it makes the whole load fail.
        Loaded required = Load(d, p, true);
        EXPECT_EQ(required.ok, k.read) << required.error;
        if (!k.read) {
            EXPECT_NE(required.error.find("not read"), std::string::npos) << required.error;
        }
    }
}
