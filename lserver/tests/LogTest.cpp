// The log's lines as they reach a file, and where they go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Log.h"
#include "UnitSupport.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Log, FileLinesAreStampedAndAppended) {
    lsrvunit::ScratchDir dir;
    const std::string path = dir.Path() + "/made/on/the/way/lserver.log";
    std::string error;
    {
        lsrv::Log log;
        EXPECT_FALSE(log.Open(path, false, &error)) << "no folders without makeDirs";
        EXPECT_EQ(error.find("cannot open " + path + ": "), 0u) << error;
        ASSERT_TRUE(log.Open(path, true, &error)) << error;
        log.Line("conn %llu connected from %s", 7ull, "127.0.0.1:5000");
        log.Line("%s", std::string(2000, 'x').c_str());  // cut, still one line
    }
    {
        lsrv::Log again;
        ASSERT_TRUE(again.Open(path, true, &error));
        again.Line("second");
    }
    const std::string pid = std::to_string(getpid());
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z lserver\[)" + pid + R"(\] )";
    const std::regex lines(stamp + "conn 7 connected from 127\\.0\\.0\\.1:5000\n" + stamp + "x{1023}\n" + stamp +
                           "second\n");
    const std::string text = Read(path);
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    struct stat st{};
    ASSERT_EQ(stat((dir.Path() + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folders it makes are private";
}

TEST(Log, ASinkGetsTheTextAlone) {
    lsrvunit::CaptureSink sink;
    lsrv::Log log(sink);
    log.Line("a %d b", 1);
    log.Line("%s", "");
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"a 1 b", ""}));
}
