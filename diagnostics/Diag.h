// How the client library writes its diagnostics lines and its developer
// trace.
//
// A diagnostics line is always traced; it is also dumped, naming the unit
// and the line, when the diagnostics object exists and dumps the library's
// category. Every place that writes a line uses TARN_DIAG, so the idiom
// exists once.
//
// A unit's code spans several files, so a source line cannot name a place
// within it: each place has a number of its own in the unit's list below,
// which is the line that the dump gives. The numbers stay as they are when
// code moves between files; a new place goes at the end of its list.
#ifndef DIAGNOSTICS_DIAG_H
#define DIAGNOSTICS_DIAG_H

#include "peldg61/Peldg.h"

// The library's one dump category.
#define TARN_DIAG_CATEGORY 4740UL

namespace tarndiag {

// The client object's places (unit TarnClient), numbered from 1.
enum class ClientPlace : int {
    kStartFailed = 1,
    kConnectFailed,
    kListenerNoMemory,
    kDestructor,
    kDestructorComplete,
    kSockets21,
    kSockets11,
    kSocketsFailed,
    kSocketFailed,
    kHostNameFailed,
    kHostFailed,
    kConnectAttemptFailed,
    kLaunching,
    kLaunchFailed,
    kSendingLocalNotify,
    kSendingNotify,
    kSendingLocalNotifyAll,
    kSendingNotifyAll,
    kSendNoMemory,
    kEmptyMessage,
    kParseFailed,
    kBroadcast,
    kStateChange,
    kNoCustomer,
    kStateBNET,
    kStateBLOCAL,
    kStateBOFF,
    kPeerOtherUser,
    kPeerOwnerUnknown,
    kReconnecting,
    kReconnected,
    kNotificationTooLong,
    kPeerCheckMissing,
    kLServerTookNothing,
};
constexpr const char* UnitName(ClientPlace) { return "TarnClient"; }

// The listener's places (unit TarnServerListener), numbered from 1.
enum class ListenerPlace : int {
    kStarting = 1,
    kCreateFailed,
    kResumeFailed,
    kDestructor,
    kWaiting,
    kOwnThread,
    kOwnThreadComplete,
    kPoll,
    kTimedOut,
    kForcing,
    kDestructorComplete,
    kStoppedByError,
    kTooLong,
};
constexpr const char* UnitName(ListenerPlace) { return "TarnServerListener"; }

}  // namespace tarndiag

#define TARN_DIAG(place, text)                                                                    \
    do {                                                                                          \
        PeldgTrace(text);                                                                         \
        if (PeldgGetDiagnostics(0) && PeldgGetDiagnostics(0)->IsDumping(TARN_DIAG_CATEGORY))     \
            PeldgDumpFormatString(PeldgGetDiagnostics(0), ::tarndiag::UnitName(place),            \
                                  static_cast<int>(place), text);                                 \
    } while (0)

// The developer trace: printf-style, compiled in only for development
// builds; release builds make no call and evaluate no argument.
#if defined(TARN_DEVTRACE_ENABLED)
namespace tarndiag {
void DevTrace(const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Traces a text as it is, never as a format.
void DevTraceText(const char* pszText);
}  // namespace tarndiag
#define TARN_DEVTRACE(...) ::tarndiag::DevTrace(__VA_ARGS__)
#define TARN_DEVTRACE_TEXT(text) ::tarndiag::DevTraceText(text)
#define TARN_DEVTRACE_ON 1
#else
#define TARN_DEVTRACE(...) ((void)0)
#define TARN_DEVTRACE_TEXT(text) ((void)0)
#define TARN_DEVTRACE_ON 0
#endif

#endif
