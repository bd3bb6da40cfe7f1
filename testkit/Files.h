// Folders and files of a test, the search path, and a stand-in launcher.
#ifndef TESTKIT_FILES_H
#define TESTKIT_FILES_H

#include <string>

#include "testkit/Wait.h"

namespace tk {

// A folder of the test's own, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A folder that lives until the test program exits.
std::string NewTempDir();

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

// Puts a folder first on the search path for the object's life, or makes
// it the only one.
class SearchPath {
public:
    explicit SearchPath(const std::string& dir, bool only = false);
    ~SearchPath();
    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

private:
    std::string m_old;
    bool m_had;
};

// A stand-in jvhost61 in a folder of its own, first on the search path
// while the object lives. Each run appends "ARGC:ARGS" as one line to its
// record and exits 0.
class FakeLauncher {
public:
    FakeLauncher();
    std::string Args() const { return ReadFile(m_record); }
    // Until at least one run is recorded.
    bool WaitRun(Ms bound = Ms(5000)) const;
    const std::string& Dir() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::string m_record;
    SearchPath m_path;
};

}  // namespace tk

#endif
