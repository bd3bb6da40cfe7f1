// TARNMSG_API marks what tarnmsg61 exports. The library defines TARNMSG61_BUILD
// while it is compiled; a host defines nothing and gets the import form;
// TARNMSG61_STATIC (test variants linked straight into a program) makes it
// empty.
#ifndef TARNMSG61_TARNMSGEXPORT_H
#define TARNMSG61_TARNMSGEXPORT_H

#if defined(TARNMSG61_STATIC)
#define TARNMSG_API
#elif defined(_WIN32) && defined(TARNMSG61_BUILD)
#define TARNMSG_API __declspec(dllexport)
#elif defined(_WIN32)
#define TARNMSG_API __declspec(dllimport)
#else
#define TARNMSG_API __attribute__((visibility("default")))
#endif

#endif
