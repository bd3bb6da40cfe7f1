/* The client of the broadcast service as plain C functions, for hosts that
 * cannot use the C++ class: other compilers (a DLL's C++ classes cross no
 * compiler boundary) and other languages (Python's ctypes, .NET's P/Invoke,
 * Node's FFI). The same library exports both; each handle is one client
 * object underneath, with the same behaviour.
 *
 *   static void TARN_CALL got(void* ctx, const char* text, size_t len) { ... }
 *   tarn_client* c = tarn_client_create(7061, got, NULL);   // connects, launching the LServer
 *   tarn_client_set_repos(c, "myrepos", 7);
 *   tarn_client_set_state(c, TARN_BLOCAL);
 *   tarn_client_notify_all(c, "hello", 5, 0);
 *   tarn_client_destroy(c);
 *
 * Only C types cross: an opaque handle, ints, and texts as pointer and
 * length (bytes, not necessarily NUL-terminated). No C++ exception leaves a
 * function.
 *
 * Calling convention: every function and the callback are __cdecl on
 * 32-bit Windows (TARN_CALL), the compilers' default; the exported names
 * are undecorated (tarn_client_create). Elsewhere the platform's C
 * convention. On Linux the symbols carry the library's version node
 * (TARNLCLIENT61_6), as the C++ ones do. */
#ifndef TARNLCLIENT61_TARN_CLIENT_H
#define TARNLCLIENT61_TARN_CLIENT_H

#include <stddef.h>

#include "tarnlclient61/TarnClientExport.h"

#if defined(_WIN32)
#define TARN_CALL __cdecl
#else
#define TARN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The client states, as tarn_client_state gives them. */
enum {
    TARN_BNET = 0,   /* linked to other machines through the LServer's broker */
    TARN_BLOCAL = 1, /* receives broadcasts of this machine */
    TARN_BOFF = 2,   /* connected, receives nothing */
    TARN_BINOP = 3   /* no link to the LServer: every request is dropped */
};

/* What a request gives back. A request that is handed over waits for no
 * answer; like the C++ requests it reports no failure of the link (that
 * shows as TARN_BINOP). */
enum {
    TARN_OK = 0,
    TARN_EINVAL = -1, /* a null handle, a null text with a length, a length past INT_MAX */
    TARN_ENOMEM = -2  /* memory ran out while the request was being made; nothing was sent */
};

typedef struct tarn_client tarn_client;

/* Called on the client's listener thread, one broadcast at a time; text
 * (length bytes, followed by a NUL) is valid during the call only. The
 * callback may make requests, and may destroy the client it serves (the
 * link then ends without waiting); it must not unwind through the library
 * (no C++ exception, no longjmp). */
typedef void(TARN_CALL* tarn_broadcast_fn)(void* context, const char* text, size_t length);

/* Connects to the LServer on port (its low 16 bits), launching it when
 * nobody answers, as the C++ client does. Always gives a client, in
 * TARN_BINOP when there is no link, except when memory runs out (NULL).
 * on_broadcast may be NULL (broadcasts are then dropped); context is passed
 * to it as it is. */
TARNLCLIENT_API tarn_client* TARN_CALL tarn_client_create(int port, tarn_broadcast_fn on_broadcast, void* context);

/* Closes the link and ends the listener thread; waits at most about five
 * seconds for a callback that is still running (not when called from the
 * callback itself). NULL is ignored. */
TARNLCLIENT_API void TARN_CALL tarn_client_destroy(tarn_client* client);

/* TARN_BNET, TARN_BLOCAL, TARN_BOFF or TARN_BINOP (also for NULL). */
TARNLCLIENT_API int TARN_CALL tarn_client_state(const tarn_client* client);

/* The requests. */
TARNLCLIENT_API int TARN_CALL tarn_client_attach(tarn_client* client, const char* first, size_t first_length,
                                                 const char* second, size_t second_length);
TARNLCLIENT_API int TARN_CALL tarn_client_set_repos(tarn_client* client, const char* repos, size_t length);
TARNLCLIENT_API int TARN_CALL tarn_client_select_server(tarn_client* client, const char* server, size_t length);
TARNLCLIENT_API int TARN_CALL tarn_client_add_target(tarn_client* client, const char* target, size_t length);
TARNLCLIENT_API int TARN_CALL tarn_client_del_target(tarn_client* client, const char* target, size_t length);
/* state: TARN_BNET, TARN_BLOCAL or TARN_BOFF (others are ignored, as by the C++ client). */
TARNLCLIENT_API int TARN_CALL tarn_client_set_state(tarn_client* client, int state);
/* To the client's targets; local non-zero keeps it on this machine. Refused in BOFF and BINOP. */
TARNLCLIENT_API int TARN_CALL tarn_client_notify(tarn_client* client, const char* text, size_t length, int local);
/* To every other client of the repository. Refused in BINOP. */
TARNLCLIENT_API int TARN_CALL tarn_client_notify_all(tarn_client* client, const char* text, size_t length,
                                                     int local);

#ifdef __cplusplus
}
#endif

#endif
