// Every message code with the record it travels in. One table serves the
// builder, the parser and whoever else has to get from a code to a record
// or from a record to its fields (the LServer's router, tests, fuzzers).
#ifndef TARNMSG61_MSGCODES_H
#define TARNMSG61_MSGCODES_H

#include <cstddef>

#include "tarnmsg61/TarnMsgExport.h"
#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"

namespace tarnmsg {

enum class Shape {
    kOneText,   // one text field
    kTwoTexts,  // two text fields, in order
    kTargets    // a target list
};

// The fields of one record, seen alike for every shape. Empty (false) when
// the record is not of the kind its code names.
struct Fields {
    CString* text[2] = {nullptr, nullptr};
    int nTexts = 0;
    CStringArray* targets = nullptr;

    explicit operator bool() const { return targets != nullptr || nTexts > 0; }
    int Count() const { return targets ? targets->GetSize() : nTexts; }
    CString& At(int i) const { return targets ? (*targets)[i] : *text[i]; }
};

struct CodeInfo {
    int code;
    const char* name;  // as the requests are named: "NotifyAll", "SetRepos", ...
    Shape shape;
    // A new record of the code's kind, empty, with nType set.
    tagBCMSG* (*make)();
    // The record's fields; empty when msg is of another kind.
    Fields (*fields)(tagBCMSG& msg);
};

// The row of a code, or null for a code that has no text form.
TARNMSG_API const CodeInfo* FindCode(int code);
// All rows, in code order.
TARNMSG_API const CodeInfo* Codes(size_t* count);

}  // namespace tarnmsg

#endif
