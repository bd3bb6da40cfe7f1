// The message text form, version 1:
//
//   TM1 <code> <n>( <len>:<bytes>){n};
//
// Decimal numbers without leading zeros, one blank between items, ';' last.
// Every field is counted, so texts may hold any byte but NUL; the closing
// ';' keeps a text from ever ending in the frame layer's "<more>".
#include "tarnmsg61/TarnMsg.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

const char kPrefix[] = "TM1 ";
constexpr size_t kPrefixSize = sizeof(kPrefix) - 1;
// The shortest field, " 0:", bounds how many fields the bytes left can hold.
constexpr size_t kMinFieldSize = 3;

// The fields of one record, seen alike for every shape.
struct Fields {
    const CString* fixed[2] = {nullptr, nullptr};
    int nFixed = 0;
    const CStringArray* list = nullptr;

    int Count() const { return list ? list->GetSize() : nFixed; }
    const CString& At(int i) const { return list ? list->GetAt(i) : *fixed[i]; }
};

// False for a code that has no text form.
bool GetFields(const tagBCMSG* pMsg, Fields& f) {
    switch (pMsg->nType) {
    case BCMSG_BROADCAST:
    case BCMSG_NOTIFY:
    case BCMSG_LOCALNOTIFY:
    case BCMSG_NOTIFYALL:
    case BCMSG_LOCALNOTIFYALL:
        f.fixed[0] = &static_cast<const tagBCNOTIFYMSG*>(pMsg)->strText;
        f.nFixed = 1;
        return true;
    case BCMSG_ATTACH: {
        auto* m = static_cast<const tagBCATTACHMSG*>(pMsg);
        f.fixed[0] = &m->strFirst;
        f.fixed[1] = &m->strSecond;
        f.nFixed = 2;
        return true;
    }
    case BCMSG_STATE:
        f.fixed[0] = &static_cast<const tagBCSTATEMSG*>(pMsg)->strState;
        f.nFixed = 1;
        return true;
    case BCMSG_SELECTSERVER:
        f.fixed[0] = &static_cast<const tagBCSERVERMSG*>(pMsg)->strServer;
        f.nFixed = 1;
        return true;
    case BCMSG_SETREPOS:
        f.fixed[0] = &static_cast<const tagBCREPOSMSG*>(pMsg)->strRepos;
        f.nFixed = 1;
        return true;
    case BCMSG_ADDTARGET:
        f.list = &static_cast<const tagBCADDTARGETMSG*>(pMsg)->arrTargets;
        return true;
    case BCMSG_DELTARGET:
        f.list = &static_cast<const tagBCDELTARGETMSG*>(pMsg)->arrTargets;
        return true;
    default:
        return false;
    }
}

size_t Digits(size_t v) {
    size_t n = 1;
    while (v >= 10) { v /= 10; ++n; }
    return n;
}

// Writes v in decimal at out; returns the end.
char* PutNumber(char* out, size_t v) {
    char tmp[24];
    size_t n = 0;
    do { tmp[n++] = static_cast<char>('0' + v % 10); v /= 10; } while (v);
    while (n) *out++ = tmp[--n];
    return out;
}

// A forward-only reader over the text; every step checks the bytes left.
struct Cursor {
    const char* p;
    const char* end;

    size_t Left() const { return static_cast<size_t>(end - p); }
    bool Char(char c) {
        if (p == end || *p != c) return false;
        ++p;
        return true;
    }
    // A decimal number without leading zeros, at most max.
    bool Number(size_t max, size_t* out) {
        if (p == end || *p < '0' || *p > '9') return false;
        if (*p == '0') {  // "0" alone; "01" is malformed
            ++p;
            *out = 0;
            return p == end || *p < '0' || *p > '9';
        }
        size_t v = 0;
        while (p != end && *p >= '0' && *p <= '9') {
            size_t d = static_cast<size_t>(*p - '0');
            if (d > max || v > (max - d) / 10) return false;  // past max, and never overflows
            v = v * 10 + d;
            ++p;
        }
        *out = v;
        return true;
    }
    // " <len>:<bytes>" as a new text; NUL is never text.
    bool Field(CString* out) {
        size_t len;
        if (!Char(' ') || !Number(Left(), &len) || !Char(':') || len > Left()) return false;
        if (len && std::memchr(p, '\0', len)) return false;
        *out = CString(p, static_cast<int>(len));
        p += len;
        return true;
    }
};

}  // namespace

CTarnMsgBuilder::CTarnMsgBuilder(tagBCMSG* pMsg) : m_pMsg(pMsg) {}
CTarnMsgBuilder::~CTarnMsgBuilder() {}

bool CTarnMsgBuilder::bBuildMessage(CString& strText) {
    strText.Empty();
    Fields f;
    if (!m_pMsg || !GetFields(m_pMsg, f)) return false;

    const int count = f.Count();
    size_t size = kPrefixSize + Digits(static_cast<size_t>(m_pMsg->nType)) + 1 + Digits(static_cast<size_t>(count)) + 1;
    for (int i = 0; i < count; ++i) {
        const CString& s = f.At(i);
        const size_t len = static_cast<size_t>(s.GetLength());
        // A NUL would cut the text on receipt, so such a record has no text form.
        if (len && std::memchr(s.GetString(), '\0', len)) return false;
        size += 1 + Digits(len) + 1 + len;
    }

    if (size > static_cast<size_t>(INT_MAX - 1)) throw std::bad_alloc();  // as CString would
    // Reserved once, so the appends below never reallocate.
    strText.Preallocate(static_cast<int>(size));
    char head[64];
    char* out = head;
    std::memcpy(out, kPrefix, kPrefixSize);
    out += kPrefixSize;
    out = PutNumber(out, static_cast<size_t>(m_pMsg->nType));
    *out++ = ' ';
    out = PutNumber(out, static_cast<size_t>(count));
    strText.Append(head, static_cast<int>(out - head));
    for (int i = 0; i < count; ++i) {
        const CString& s = f.At(i);
        out = head;
        *out++ = ' ';
        out = PutNumber(out, static_cast<size_t>(s.GetLength()));
        *out++ = ':';
        strText.Append(head, static_cast<int>(out - head));
        strText.Append(s.GetString(), s.GetLength());
    }
    strText += ';';
    return true;
}

CTarnMsgParser::CTarnMsgParser(CString& strText) : m_strText(strText) {}
CTarnMsgParser::~CTarnMsgParser() {}

tagBCMSG* CTarnMsgParser::lpParseMsg() {
    Cursor c{m_strText.GetString(), m_strText.GetString() + m_strText.GetLength()};
    if (c.Left() < kPrefixSize || std::memcmp(c.p, kPrefix, kPrefixSize) != 0) return nullptr;
    c.p += kPrefixSize;

    size_t code, count;
    if (!c.Number(999, &code) || !c.Char(' ') || !c.Number(c.Left() / kMinFieldSize, &count))
        return nullptr;

    std::unique_ptr<tagBCMSG> rec;
    CString* fixed[2] = {nullptr, nullptr};
    size_t nFixed = 0;
    CStringArray* list = nullptr;
    switch (code) {
    case BCMSG_BROADCAST:
    case BCMSG_NOTIFY:
    case BCMSG_LOCALNOTIFY:
    case BCMSG_NOTIFYALL:
    case BCMSG_LOCALNOTIFYALL: {
        auto* m = new tagBCNOTIFYMSG;
        rec.reset(m);
        fixed[0] = &m->strText;
        nFixed = 1;
        break;
    }
    case BCMSG_ATTACH: {
        auto* m = new tagBCATTACHMSG;
        rec.reset(m);
        fixed[0] = &m->strFirst;
        fixed[1] = &m->strSecond;
        nFixed = 2;
        break;
    }
    case BCMSG_STATE: {
        auto* m = new tagBCSTATEMSG;
        rec.reset(m);
        fixed[0] = &m->strState;
        nFixed = 1;
        break;
    }
    case BCMSG_SELECTSERVER: {
        auto* m = new tagBCSERVERMSG;
        rec.reset(m);
        fixed[0] = &m->strServer;
        nFixed = 1;
        break;
    }
    case BCMSG_SETREPOS: {
        auto* m = new tagBCREPOSMSG;
        rec.reset(m);
        fixed[0] = &m->strRepos;
        nFixed = 1;
        break;
    }
    case BCMSG_ADDTARGET: {
        auto* m = new tagBCADDTARGETMSG;
        rec.reset(m);
        list = &m->arrTargets;
        break;
    }
    case BCMSG_DELTARGET: {
        auto* m = new tagBCDELTARGETMSG;
        rec.reset(m);
        list = &m->arrTargets;
        break;
    }
    default:
        return nullptr;
    }
    rec->nType = static_cast<int>(code);
    if (!list && count != nFixed) return nullptr;

    for (size_t i = 0; i < count; ++i) {
        if (list) {
            // Added empty and filled in place: one allocation per target.
            if (!c.Field(&(*list)[list->Add(CString())])) return nullptr;
        } else if (!c.Field(fixed[i])) {
            return nullptr;
        }
    }
    if (!c.Char(';') || c.p != c.end) return nullptr;
    return rec.release();
}
