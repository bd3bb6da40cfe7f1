// The message library: records to message text and back.
//
// Builders and parsers keep no shared state, so any number of them may
// work on different threads at once.
#ifndef TARNMSG61_TARNMSG_H
#define TARNMSG61_TARNMSG_H

#include "tarnmsg61/TarnMsgExport.h"
#include "tarnmsg61/CString.h"
#include "tarnmsg61/BcMsg.h"

#include <cstddef>

// Turns one filled record into its message text.
class TARNMSG_API CTarnMsgBuilder {
public:
    explicit CTarnMsgBuilder(tagBCMSG* pMsg);
    virtual ~CTarnMsgBuilder();
    CTarnMsgBuilder(const CTarnMsgBuilder&) = delete;
    CTarnMsgBuilder& operator=(const CTarnMsgBuilder&) = delete;

    // Fills strText (expected empty) with the record's text. False for a
    // null record, a code that has no text form, or a field holding a NUL
    // byte (the receiver would cut the text there); strText is then empty.
    bool bBuildMessage(CString& strText);

private:
    tagBCMSG* m_pMsg;
};

// Turns one message text into a new record.
class TARNMSG_API CTarnMsgParser {
public:
    explicit CTarnMsgParser(CString& strText);
    virtual ~CTarnMsgParser();
    CTarnMsgParser(const CTarnMsgParser&) = delete;
    CTarnMsgParser& operator=(const CTarnMsgParser&) = delete;

    // A new record owned by the caller (delete it through tagBCMSG), or
    // null when the text is not a well-formed message.
    tagBCMSG* lpParseMsg();
    // The same; a record of one text takes pSpare's storage for it (pSpare
    // is left empty), so that a caller who hands the storage back after use
    // parses long messages without fresh memory each time.
    tagBCMSG* lpParseMsg(CString* pSpare);

private:
    CString& m_strText;
};

namespace tarnmsg {

// The beginning of a message of one text field, read before the rest has
// come: the prefix, the code, the count 1 and the field's length, up to its
// ':'. On success *code gets the code, *codeAt the offset of its digits,
// *total the length of the whole text once complete and, if asked for,
// *fieldAt the offset of the field's first byte. False when the bytes are
// not (yet) such a beginning.
TARNMSG_API bool PeekOneField(const char* text, size_t n, int* code, size_t* codeAt, size_t* total,
                              size_t* fieldAt = nullptr);

// The beginning of the text of a message of one field of len bytes, up to
// its ':', written at out (room for kOneFieldHeadMax bytes); returns its
// size. The whole text is that, the field, then kMessageEnd (the last byte
// of every message): a sender can write the field from where it is instead
// of building the text.
constexpr size_t kOneFieldHeadMax = 48;
constexpr char kMessageEnd = ';';
TARNMSG_API size_t PutOneFieldHead(int code, size_t len, char* out);

// The rest of a message of one field whose beginning was read apart
// (PeekOneField gave its code and the field's length len): rest holds what
// followed the ':'. The record lpParseMsg would make of the whole text, its
// text taking rest's storage (rest is left empty), or null when rest is not
// exactly the field and the end or the code is not one of one text. rest
// must hold no NUL (what the frame layer gathers never does).
TARNMSG_API tagBCMSG* ParseOneFieldRest(int code, size_t len, CString& rest);

}  // namespace tarnmsg

#endif
