// What the programs' command lines share: one way to parse, one form for
// every usage error (one line naming the fault, exit status 2), bounds
// that read as words, and environment defaults named in the error when
// they are at fault.
#ifndef TARN_COMMON_COMMANDLINE_H
#define TARN_COMMON_COMMANDLINE_H

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cmdline {

constexpr int kUsageError = 2;

// A number of seconds above 0 (or from 0 with zeroOk).
inline CLI::Validator Seconds(bool zeroOk = false) {
    return CLI::Validator(
        [zeroOk](std::string& v) -> std::string {
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !std::isfinite(d) || d < 0 || (!zeroOk && d == 0))
                return std::string("must be a number of seconds ") + (zeroOk ? "(0 or more)" : "above 0") +
                       ", not \"" + v + "\"";
            return {};
        },
        "SECONDS");
}

// A whole number from lo to hi.
inline CLI::Validator Whole(long lo, long hi, const char* what) {
    return CLI::Validator(
        [lo, hi, what](std::string& v) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || n < lo || n > hi)
                return std::string("must be ") + what + ", not \"" + v + "\"";
            return {};
        },
        "");
}
inline CLI::Validator Port(long lo = 1) {
    return Whole(lo, 65535, lo == 0 ? "a port number from 0 to 65535" : "a port number from 1 to 65535");
}

namespace detail {

inline void Collect(const CLI::App* app, std::vector<const CLI::Option*>* out) {
    for (const CLI::Option* o : app->get_options()) out->push_back(o);
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) Collect(sub, out);
}

// Whether argv names the option itself (then its value did not come from
// the environment).
inline bool Given(const CLI::Option* o, int argc, char** argv) {
    std::vector<std::string> names;
    for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    for (int i = 1; i < argc; ++i)
        for (const std::string& n : names)
            if (std::strncmp(argv[i], n.c_str(), n.size()) == 0 &&
                (argv[i][n.size()] == '\0' || argv[i][n.size()] == '=' || n.size() == 2))
                return true;
    return false;
}

// CLI11's own wording of a usage error, in the programs' voice.
inline std::string Reword(const std::string& what) {
    static const struct {
        const char* pattern;
        const char* replacement;
    } rules[] = {
        {R"(^The following argument was not expected: (.*)$)", "unexpected argument \"$1\""},
        {R"(^The following arguments were not expected: (.*)$)", "unexpected arguments: $1"},
        {R"(^(\S+): 1 required \S+ missing$)", "$1 needs a value"},
        {R"(^(\S+): (\d+) required \S+ missing$)", "$1 needs $2 values"},
        {R"(^(\S+): At least (\d+) required but received (\d+)$)", "$1 needs $2 values, not $3"},
        {R"(^(\S+): At Most 1 required but received \d+$)", "$1 may be given once only"},
        {R"(^(\S+): At Most (\d+) required but received (\d+)$)", "$1 takes at most $2 values, not $3"},
        {R"(^(\S+): Value (.*) not in range (\S+) to (\S+)$)", "$1: must be a whole number from $3 to $4, not \"$2\""},
        {R"(^Could not convert: (\S+) = (.*)$)", "$1: cannot take \"$2\""},
        {R"(^(\S+) is required$)", "missing $1"},
    };
    std::smatch m;
    if (std::regex_match(what, m, std::regex(R"(^(\S+): (.*) not in \{(.*)\}$)")))
        return m.str(1) + ": must be one of " + std::regex_replace(m.str(3), std::regex(","), ", ") + ", not \"" +
               m.str(2) + "\"";
    for (const auto& r : rules) {
        const std::regex re(r.pattern);
        if (std::regex_match(what, re)) return std::regex_replace(what, re, r.replacement);
    }
    return what;
}

}  // namespace detail

// Parses argv. -1: go on; else the exit status to return: 0 after --help or
// --version (printed on standard output), 2 after a usage error, printed
// as "PROGRAM: the fault (try PROGRAM --help)"; the fault also goes to
// *fault when given (for a program whose standard error goes nowhere).
inline int Parse(CLI::App& app, int argc, char** argv, const char* program, std::string* fault = nullptr) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        for (char& c : what)
            if (c == '\n') c = ' ';
        what = detail::Reword(what);
        // A default from the environment: say which variable holds the bad value.
        std::vector<const CLI::Option*> options;
        detail::Collect(&app, &options);
        for (const CLI::Option* o : options) {
            const std::string env = o->get_envname();
            const char* value = env.empty() ? nullptr : std::getenv(env.c_str());
            if (!value || !*value || detail::Given(o, argc, argv)) continue;
            if (what.find(o->get_name()) == std::string::npos) continue;
            what = env + "=" + value + ": " + what;
            break;
        }
        std::fprintf(stderr, "%s: %s (try %s --help)\n", program, what.c_str(), program);
        if (fault) *fault = what;
        return kUsageError;
    }
}

}  // namespace cmdline

#endif
