// Developer trace of development builds: formatted here, then handed to the
// diagnostics library as plain text.
#include "diagnostics/Diag.h"

#if defined(TARN_DEVTRACE_ENABLED)
#include <cstdarg>

#include "tarnmsg61/CString.h"

namespace tarndiag {

void DevTrace(const char* pszFormat, ...) {
    CString str;
    va_list ap;
    va_start(ap, pszFormat);
    str.FormatV(pszFormat, ap);
    va_end(ap);
    PeldgDevTrace(str.GetString());
}

void DevTraceText(const char* pszText) { PeldgDevTrace(pszText); }

}  // namespace tarndiag
#endif
