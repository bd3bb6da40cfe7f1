// One export macro for every library of the project.
//
// Each library defines <LIB>_BUILD while it is being compiled; a consumer
// defines nothing and gets the import form. <LIB>_STATIC (used by the
// test variants that link the libraries' objects straight into a test
// program) makes the macro empty.
#ifndef TARN_EXPORT_H
#define TARN_EXPORT_H

// TARN_DECL_LOCAL keeps a member of an exported class out of the library's
// exported symbols (ELF; a DLL exports a dllexport class whole).
#if defined(_WIN32)
#define TARN_DECL_EXPORT __declspec(dllexport)
#define TARN_DECL_IMPORT __declspec(dllimport)
#define TARN_DECL_LOCAL
#else
#define TARN_DECL_EXPORT __attribute__((visibility("default")))
#define TARN_DECL_IMPORT __attribute__((visibility("default")))
#define TARN_DECL_LOCAL __attribute__((visibility("hidden")))
#endif

#if defined(TARNLCLIENT61_STATIC)
#define TARNLCLIENT_API
#elif defined(TARNLCLIENT61_BUILD)
#define TARNLCLIENT_API TARN_DECL_EXPORT
#else
#define TARNLCLIENT_API TARN_DECL_IMPORT
#endif

#if defined(TARNMSG61_STATIC)
#define TARNMSG_API
#elif defined(TARNMSG61_BUILD)
#define TARNMSG_API TARN_DECL_EXPORT
#else
#define TARNMSG_API TARN_DECL_IMPORT
#endif

#if defined(PELDG61_STATIC)
#define PELDG_API
#elif defined(PELDG61_BUILD)
#define PELDG_API TARN_DECL_EXPORT
#else
#define PELDG_API TARN_DECL_IMPORT
#endif

#endif
