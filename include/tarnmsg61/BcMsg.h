// Message records: one polymorphic structure per kind of message, told
// apart by the type code in nType alone. Shared by the client, the message
// library and the LServer.
#ifndef TARNMSG61_BCMSG_H
#define TARNMSG61_BCMSG_H

#include "tarnmsg61/TarnMsgExport.h"
#include <cstring>

#include "tarnmsg61/CString.h"

// Type codes, in two runs.
enum {
    BCMSG_BROADCAST = 100,       // LServer -> client: a broadcast text
    BCMSG_ADDTARGET = 101,       // client -> LServer
    BCMSG_DELTARGET = 102,       // client -> LServer
    BCMSG_ATTACH = 103,          // client -> LServer
    BCMSG_NOTIFY = 104,          // client -> LServer
    BCMSG_LOCALNOTIFY = 105,     // client -> LServer
    BCMSG_NOTIFYALL = 106,       // client -> LServer
    BCMSG_LOCALNOTIFYALL = 107,  // client -> LServer
    BCMSG_STATE = 200,           // both ways: a state word
    BCMSG_SELECTSERVER = 201,    // client -> LServer
    BCMSG_SETREPOS = 202         // client -> LServer
};

// Client states; the first three have a word that state messages carry.
enum { BNET = 0, BLOCAL = 1, BOFF = 2, BINOP = 3 };

// The state words, defined once for both directions.
inline const char* BcStateWord(int nState) {
    switch (nState) {
    case BNET: return "BNET";
    case BLOCAL: return "BLOCAL";
    case BOFF: return "BOFF";
    default: return nullptr;  // BINOP and anything else have no word
    }
}

// The state a word names (exact and case-significant), or -1 for none.
inline int BcStateFromWord(const char* psz) {
    for (int n = BNET; n <= BOFF; ++n)
        if (psz && std::strcmp(psz, BcStateWord(n)) == 0) return n;
    return -1;
}

// Base record. The constructor leaves nType unset: whoever makes a record
// assigns the code before filling it or passing it on.
struct TARNMSG_API tagBCMSG {
    tagBCMSG() {}
    virtual ~tagBCMSG();
    tagBCMSG(const tagBCMSG&) = delete;
    tagBCMSG& operator=(const tagBCMSG&) = delete;

    int nType;
};

struct TARNMSG_API tagBCATTACHMSG : tagBCMSG {  // 103
    ~tagBCATTACHMSG() override;
    CString strFirst;
    CString strSecond;
};

struct TARNMSG_API tagBCREPOSMSG : tagBCMSG {  // 202
    ~tagBCREPOSMSG() override;
    CString strRepos;
};

struct TARNMSG_API tagBCSERVERMSG : tagBCMSG {  // 201
    ~tagBCSERVERMSG() override;
    CString strServer;
};

struct TARNMSG_API tagBCADDTARGETMSG : tagBCMSG {  // 101
    ~tagBCADDTARGETMSG() override;
    CStringArray arrTargets;
};

struct TARNMSG_API tagBCDELTARGETMSG : tagBCMSG {  // 102
    ~tagBCDELTARGETMSG() override;
    CStringArray arrTargets;
};

struct TARNMSG_API tagBCSTATEMSG : tagBCMSG {  // 200
    ~tagBCSTATEMSG() override;
    CString strState;
};

// 104 to 107; the parser also makes it for a broadcast (100), whose text
// is the first payload field.
struct TARNMSG_API tagBCNOTIFYMSG : tagBCMSG {
    ~tagBCNOTIFYMSG() override;
    CString strText;
};

#endif
