// TARNLCLIENT_API marks what tarnlclient61 exports. The library defines TARNLCLIENT61_BUILD
// while it is compiled; a host defines nothing and gets the import form;
// TARNLCLIENT61_STATIC (test variants linked straight into a program) makes it
// empty.
#ifndef TARNLCLIENT61_TARNCLIENTEXPORT_H
#define TARNLCLIENT61_TARNCLIENTEXPORT_H

#if defined(TARNLCLIENT61_STATIC)
#define TARNLCLIENT_API
#elif defined(_WIN32) && defined(TARNLCLIENT61_BUILD)
#define TARNLCLIENT_API __declspec(dllexport)
#elif defined(_WIN32)
#define TARNLCLIENT_API __declspec(dllimport)
#else
#define TARNLCLIENT_API __attribute__((visibility("default")))
#endif

// Keeps a member of an exported class out of the exported symbols (ELF; a
// DLL exports a dllexport class whole).
#if defined(_WIN32)
#define TARNLCLIENT_LOCAL
#else
#define TARNLCLIENT_LOCAL __attribute__((visibility("hidden")))
#endif

#endif
