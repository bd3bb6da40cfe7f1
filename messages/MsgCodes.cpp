// The code table: for each code its name, its record kind and how to reach
// that record's fields.
#include "tarnmsg61/MsgCodes.h"

namespace tarnmsg {

namespace {

// The code is a template argument, so each instantiation is a plain function that a table row can
// point to. The record comes from new and belongs to the caller.
template <class T, int Code>
tagBCMSG* Make() {
    T* m = new T;
    m->nType = Code;
    return m;
}

// The fields point into `msg` itself, so they are valid only while that record lives. A record of
// another type fails the cast and yields a Fields with nothing filled in.
template <class T, CString T::*Text>
Fields OneText(tagBCMSG& msg) {
    Fields f;
    if (T* m = dynamic_cast<T*>(&msg)) {
        f.text[0] = &(m->*Text);
        f.nTexts = 1;
    }
    return f;
}

Fields AttachTexts(tagBCMSG& msg) {
    Fields f;
    if (auto* m = dynamic_cast<tagBCATTACHMSG*>(&msg)) {
        f.text[0] = &m->strFirst;
        f.text[1] = &m->strSecond;
        f.nTexts = 2;
    }
    return f;
}

// Hands out the record's own array, not a copy; nTexts is left untouched.
template <class T>
Fields Targets(tagBCMSG& msg) {
    Fields f;
    if (T* m = dynamic_cast<T*>(&msg)) f.targets = &m->arrTargets;
    return f;
}

// The parser also makes a notify record for a broadcast: its text is the
// first field either way.
#define NOTIFY_ROW(code, name) \
    {code, name, Shape::kOneText, Make<tagBCNOTIFYMSG, code>, OneText<tagBCNOTIFYMSG, &tagBCNOTIFYMSG::strText>}

// Within a row, the maker and the field function must name the same record type, or the cast fails
// and the new record's fields can't be reached.
const CodeInfo kCodes[] = {
    NOTIFY_ROW(BCMSG_BROADCAST, "Broadcast"),
    {BCMSG_ADDTARGET, "AddTarget", Shape::kTargets, Make<tagBCADDTARGETMSG, BCMSG_ADDTARGET>,
     Targets<tagBCADDTARGETMSG>},
    {BCMSG_DELTARGET, "DelTarget", Shape::kTargets, Make<tagBCDELTARGETMSG, BCMSG_DELTARGET>,
     Targets<tagBCDELTARGETMSG>},
    {BCMSG_ATTACH, "Attach", Shape::kTwoTexts, Make<tagBCATTACHMSG, BCMSG_ATTACH>, AttachTexts},
    NOTIFY_ROW(BCMSG_NOTIFY, "Notify"),
    NOTIFY_ROW(BCMSG_LOCALNOTIFY, "LocalNotify"),
    NOTIFY_ROW(BCMSG_NOTIFYALL, "NotifyAll"),
    NOTIFY_ROW(BCMSG_LOCALNOTIFYALL, "LocalNotifyAll"),
    {BCMSG_STATE, "State", Shape::kOneText, Make<tagBCSTATEMSG, BCMSG_STATE>,
     OneText<tagBCSTATEMSG, &tagBCSTATEMSG::strState>},
    {BCMSG_SELECTSERVER, "SelectServer", Shape::kOneText, Make<tagBCSERVERMSG, BCMSG_SELECTSERVER>,
     OneText<tagBCSERVERMSG, &tagBCSERVERMSG::strServer>},
    {BCMSG_SETREPOS, "SetRepos", Shape::kOneText, Make<tagBCREPOSMSG, BCMSG_SETREPOS>,
     OneText<tagBCREPOSMSG, &tagBCREPOSMSG::strRepos>},
};

#undef NOTIFY_ROW

}  // namespace

// The first match wins, so a second row with the same code would never be found. An unknown code
// gives null.
const CodeInfo* FindCode(int code) {
    for (const CodeInfo& c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

// `count` may be null; the size follows the array, so an added row is counted automatically.
const CodeInfo* Codes(size_t* count) {
    if (count) *count = sizeof kCodes / sizeof kCodes[0];
    return kCodes;
}

}  // namespace tarnmsg
