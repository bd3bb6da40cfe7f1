// PELDG_API marks what peldg61 exports. The library defines PELDG61_BUILD
// while it is compiled; a host defines nothing and gets the import form;
// PELDG61_STATIC (test variants linked straight into a program) makes it
// empty.
#ifndef PELDG61_PELDGEXPORT_H
#define PELDG61_PELDGEXPORT_H

#if defined(PELDG61_STATIC)
#define PELDG_API
#elif defined(_WIN32) && defined(PELDG61_BUILD)
#define PELDG_API __declspec(dllexport)
#elif defined(_WIN32)
#define PELDG_API __declspec(dllimport)
#else
#define PELDG_API __attribute__((visibility("default")))
#endif

#endif
