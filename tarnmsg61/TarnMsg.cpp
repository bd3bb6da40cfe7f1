// The message text form, version 1:
//
//   TM1 <code> <n>( <len>:<bytes>){n};
//
// Decimal numbers without leading zeros, one blank between items, ';' last.
// Every field is counted, so texts may hold any byte but NUL; the closing
// ';' keeps a text from ever ending in the frame layer's "<more>".
#include "tarnmsg61/TarnMsg.h"
#include "tarnmsg61/MsgCodes.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

const char kPrefix[] = "TM1 ";
constexpr size_t kPrefixSize = sizeof(kPrefix) - 1;
// The shortest field, " 0:", bounds how many fields the bytes left can hold.
constexpr size_t kMinFieldSize = 3;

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
        out->Empty();  // keeps the storage it has
        out->Append(p, static_cast<int>(len));
        p += len;
        return true;
    }
};

}  // namespace

CTarnMsgBuilder::CTarnMsgBuilder(tagBCMSG* pMsg) : m_pMsg(pMsg) {}
CTarnMsgBuilder::~CTarnMsgBuilder() {}

bool CTarnMsgBuilder::bBuildMessage(CString& strText) {
    strText.Empty();
    if (!m_pMsg) return false;
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(m_pMsg->nType);
    if (!info) return false;  // a code with no text form
    const tarnmsg::Fields f = info->fields(*m_pMsg);
    if (!f) return false;  // a record of another kind than its code names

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
    strText += tarnmsg::kMessageEnd;
    return true;
}

CTarnMsgParser::CTarnMsgParser(CString& strText) : m_strText(strText) {}
CTarnMsgParser::~CTarnMsgParser() {}

tagBCMSG* CTarnMsgParser::lpParseMsg() { return lpParseMsg(nullptr); }

tagBCMSG* CTarnMsgParser::lpParseMsg(CString* pSpare) {
    Cursor c{m_strText.GetString(), m_strText.GetString() + m_strText.GetLength()};
    if (c.Left() < kPrefixSize || std::memcmp(c.p, kPrefix, kPrefixSize) != 0) return nullptr;
    c.p += kPrefixSize;

    size_t code, count;
    if (!c.Number(999, &code) || !c.Char(' ') || !c.Number(c.Left() / kMinFieldSize, &count))
        return nullptr;

    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(static_cast<int>(code));
    if (!info) return nullptr;
    std::unique_ptr<tagBCMSG> rec(info->make());
    const tarnmsg::Fields f = info->fields(*rec);
    CStringArray* list = f.targets;
    if (!list && count != static_cast<size_t>(f.nTexts)) return nullptr;
    if (pSpare && !list && f.nTexts == 1) *f.text[0] = std::move(*pSpare);

    for (size_t i = 0; i < count; ++i) {
        if (list) {
            // Added empty and filled in place: one allocation per target.
            if (!c.Field(&(*list)[list->Add(CString())])) return nullptr;
        } else if (!c.Field(f.text[i])) {
            return nullptr;
        }
    }
    if (!c.Char(tarnmsg::kMessageEnd) || c.p != c.end) return nullptr;
    return rec.release();
}

bool tarnmsg::PeekOneField(const char* text, size_t n, int* code, size_t* codeAt, size_t* total, size_t* fieldAt) {
    Cursor c{text, text + n};
    if (c.Left() < kPrefixSize || std::memcmp(c.p, kPrefix, kPrefixSize) != 0) return false;
    c.p += kPrefixSize;
    size_t number, len;
    if (!c.Number(999, &number) || !c.Char(' ') || !c.Char('1') || !c.Char(' ') ||
        !c.Number(static_cast<size_t>(-1) / 2, &len) || !c.Char(':'))
        return false;
    *code = static_cast<int>(number);
    *codeAt = kPrefixSize;
    *total = static_cast<size_t>(c.p - text) + len + 1;  // the field, then ';'
    if (fieldAt) *fieldAt = static_cast<size_t>(c.p - text);
    return true;
}

size_t tarnmsg::PutOneFieldHead(int code, size_t len, char* out) {
    char* p = out;
    std::memcpy(p, kPrefix, kPrefixSize);
    p += kPrefixSize;
    p = PutNumber(p, static_cast<size_t>(code));
    *p++ = ' ';
    *p++ = '1';
    *p++ = ' ';
    p = PutNumber(p, len);
    *p++ = ':';
    return static_cast<size_t>(p - out);
}

tagBCMSG* tarnmsg::ParseOneFieldRest(int code, size_t len, CString& rest) {
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(code);
    if (!info) return nullptr;
    std::unique_ptr<tagBCMSG> rec(info->make());
    const tarnmsg::Fields f = info->fields(*rec);
    if (f.targets || f.nTexts != 1) return nullptr;
    if (static_cast<size_t>(rest.GetLength()) != len + 1 || rest[static_cast<int>(len)] != kMessageEnd)
        return nullptr;
    rest.Truncate(static_cast<int>(len));
    *f.text[0] = std::move(rest);
    return rec.release();
}
