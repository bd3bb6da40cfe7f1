// The launcher's command line, the same on every platform.
#ifndef JVHOST61_ARGUMENTS_H
#define JVHOST61_ARGUMENTS_H

#include <cstdio>
#include <cstring>

#ifndef TARN_VERSION
#define TARN_VERSION "0"
#endif

namespace jvhost {

constexpr const char kLServerClass[] = "meridian/repos/tools/kestrel/bcast/bcserver/LocalServer";

// -1 when the one argument names the LServer's class; else the exit status
// (0 after --help or --version, 2 after a usage error, which is printed).
inline int CheckArguments(int argc, char** argv, void (*usage)(FILE*)) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("jvhost61 %s\n", TARN_VERSION);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "jvhost61: expected one class name (try --help)\n");
        return 2;
    }
    if (std::strcmp(argv[1], kLServerClass) != 0) {
        std::fprintf(stderr, "jvhost61: unknown class %s (the one known is %s)\n", argv[1], kLServerClass);
        return 2;
    }
    return -1;
}

}  // namespace jvhost

#endif
