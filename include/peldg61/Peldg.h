// The diagnostics library: where the libraries' diagnostics lines go.
//
// Off by default. The environment switches it on when a process starts:
//   PELDG_TRACE=stderr | <file path>   every traced line goes there
//                                      (appended, whole lines, each with a
//                                      timestamp, process id and thread id)
//   PELDG_DUMP=<c1,c2,...> | all       dumping on for those categories
// A host (or a test) may instead install its own sink.
//
// Every call is safe from any thread; texts are never read as formats.
#ifndef PELDG61_PELDG_H
#define PELDG61_PELDG_H

#include "peldg61/PeldgExport.h"

class PELDG_API CPelDiagnostic {
public:
    virtual ~CPelDiagnostic();
    // Nonzero when the category is dumped.
    int IsDumping(unsigned long ulCategory);
};

extern "C" {

// Traces one line of text.
PELDG_API int PeldgTrace(const char* pszText);

// The diagnostics object (its argument selects one; 0 is the process's
// own), or null when diagnostics are off. The object lives as long as the
// process.
PELDG_API CPelDiagnostic* PeldgGetDiagnostics(int nWhich);

// Dumps one line, naming its source unit and line number.
PELDG_API int PeldgDumpFormatString(CPelDiagnostic* pDiag, const char* pszUnit, int nLine,
                                    const char* pszText);

// Developer trace of development builds (release builds never call it).
PELDG_API int PeldgDevTrace(const char* pszText);

// What a sink receives.
enum { PELDG_KIND_TRACE = 0, PELDG_KIND_DUMP = 1, PELDG_KIND_DEV = 2 };

// A sink receives every line: its kind, for a dump the unit and line
// number (else null and 0), and the text exactly as given. Calls are
// serialised: one line at a time, whichever thread writes it.
typedef void (*PeldgSink)(void* pContext, int nKind, const char* pszUnit, int nLine,
                          const char* pszText);

// Installs a sink in place of the configured output (null restores it).
// Installing a sink turns diagnostics on: PeldgGetDiagnostics then gives
// the object. Returns once no call of the previous sink is running.
PELDG_API void PeldgSetSink(PeldgSink pfnSink, void* pContext);

// Sets the dumped categories as PELDG_DUMP does ("4740", "1,2", "all", or
// "" / null for none).
PELDG_API void PeldgSetDumping(const char* pszCategories);

}  // extern "C"

#endif
