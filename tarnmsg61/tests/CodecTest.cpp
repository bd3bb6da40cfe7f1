// Codec: every record round-trips exactly; malformed text gives null.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "tarnmsg61/MsgCodes.h"
#include "tarnmsg61/TarnMsg.h"

namespace {

// A record described as plain data: the code and its texts in field order.
struct Rec {
    int code;
    // For codes 101 and 102 the list may hold any number of texts, including none; for the others
    // it should match the record's field count, one or two.
    std::vector<std::string> texts;
};

// The length is passed explicitly, so empty strings and strings holding a NUL keep their full size
// instead of ending at the first NUL.
CString Cs(const std::string& s) { return CString(s.data(), static_cast<int>(s.size())); }
std::string Str(const CString& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }

// Builds the record that the code table prescribes and fills it through the row's field view, so
// no concrete record type is named here except for unknown codes. The caller owns the result.
std::unique_ptr<tagBCMSG> Make(const Rec& r) {
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(r.code);
    if (!info) {  // a code with no text form, in some record
        std::unique_ptr<tagBCMSG> m(new tagBCNOTIFYMSG);
        // The record type is valid but the code has no table row, and the texts are left out
        // because there is no field view to place them with.
        m->nType = r.code;
        return m;
    }
    std::unique_ptr<tagBCMSG> m(info->make());
    const tarnmsg::Fields f = info->fields(*m);
    // A non-null target list marks a list record. Its texts are appended, while other shapes have
    // fixed slots that are assigned in place.
    if (f.targets) {
        for (auto& t : r.texts) f.targets->Add(Cs(t));
    } else {
        // Both limits matter: nTexts keeps the write inside the record's slots, and the size of
        // texts keeps the read inside the vector. Surplus texts are dropped and missing ones leave
        // the slot as make() set it.
        for (int i = 0; i < f.nTexts && i < static_cast<int>(r.texts.size()); ++i) *f.text[i] = Cs(r.texts[i]);
    }
    return m;
}

// The texts of a parsed record, in field order.
std::vector<std::string> Texts(tagBCMSG* m) {
    std::vector<std::string> out;
    const tarnmsg::CodeInfo* info = tarnmsg::FindCode(m->nType);
    if (!info) {
        // ADD_FAILURE records the failure without leaving the function, so the early return is
        // what prevents the null info from being used below.
        ADD_FAILURE() << "unexpected code " << m->nType;
        return out;
    }
    const tarnmsg::Fields f = info->fields(*m);
    // Fields converts to false when the record's type doesn't fit the row it was looked up by.
    EXPECT_TRUE(f) << "a record of another kind for " << m->nType;
    for (int i = 0; i < f.Count(); ++i) out.push_back(Str(f.At(i)));
    return out;
}

// The table against the record family: each code makes the record it is
// documented with, reaches exactly that record's fields, and refuses every
// other kind.
TEST(CodeTable, EachCodeHasItsRecord) {
    struct Want {
        int code;
        const char* name;
        tarnmsg::Shape shape;
        // Compares the exact dynamic type with typeid, so a record of a class derived from the
        // expected one would not pass.
        bool (*is)(const tagBCMSG&);
    };
    auto notify = [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCNOTIFYMSG); };
    const Want wants[] = {
        {100, "Broadcast", tarnmsg::Shape::kOneText, notify},
        {101, "AddTarget", tarnmsg::Shape::kTargets, [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCADDTARGETMSG); }},
        {102, "DelTarget", tarnmsg::Shape::kTargets, [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCDELTARGETMSG); }},
        {103, "Attach", tarnmsg::Shape::kTwoTexts, [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCATTACHMSG); }},
        {104, "Notify", tarnmsg::Shape::kOneText, notify},
        {105, "LocalNotify", tarnmsg::Shape::kOneText, notify},
        {106, "NotifyAll", tarnmsg::Shape::kOneText, notify},
        {107, "LocalNotifyAll", tarnmsg::Shape::kOneText, notify},
        {200, "State", tarnmsg::Shape::kOneText, [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCSTATEMSG); }},
        {201, "SelectServer", tarnmsg::Shape::kOneText, [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCSERVERMSG); }},
        {202, "SetRepos", tarnmsg::Shape::kOneText, [](const tagBCMSG& m) { return typeid(m) == typeid(tagBCREPOSMSG); }},
    };
    size_t count = 0;
    const tarnmsg::CodeInfo* rows = tarnmsg::Codes(&count);
    // This has to be an ASSERT: the loop indexes wants by the table's own count, and a longer
    // table would read past the array.
    ASSERT_EQ(count, sizeof wants / sizeof wants[0]);
    for (size_t i = 0; i < count; ++i) {
        const tarnmsg::CodeInfo& row = rows[i];
        const Want& w = wants[i];
        EXPECT_EQ(row.code, w.code);
        EXPECT_STREQ(row.name, w.name);
        EXPECT_EQ(row.shape, w.shape) << w.code;
        // The address is compared, not the contents: the lookup must return the same row that
        // Codes() lists, not a copy.
        EXPECT_EQ(tarnmsg::FindCode(w.code), &row);
        std::unique_ptr<tagBCMSG> m(row.make());
        EXPECT_TRUE(w.is(*m)) << w.code;
        EXPECT_EQ(m->nType, w.code);
        const tarnmsg::Fields f = row.fields(*m);
        // The comparisons act as 0 or 1, so one-text rows want 1 and two-text rows want 2. Target
        // rows want 0 because a freshly made list is empty.
        EXPECT_EQ(f.Count(), 0 + (w.shape == tarnmsg::Shape::kOneText) + 2 * (w.shape == tarnmsg::Shape::kTwoTexts));
        EXPECT_EQ(f.targets != nullptr, w.shape == tarnmsg::Shape::kTargets) << w.code;
        for (size_t j = 0; j < count; ++j) {
            std::unique_ptr<tagBCMSG> other(rows[j].make());
            // Crosses every row with every record. Codes 100 and 104 to 107 share one record type,
            // so row 100 must accept the record made for 105 yet refuse the one made for 200.
            EXPECT_EQ(static_cast<bool>(row.fields(*other)), w.is(*other)) << w.code << " on " << rows[j].code;
        }
        // The plain base record has none of the fields, so each row must refuse it too.
        tagBCMSG bare;
        EXPECT_FALSE(row.fields(bare)) << w.code;
    }
    // Covers both sides of the two code ranges, 99 and 108 around 100 to 107, and 199 and 203
    // around 200 to 202, plus zero, a negative and a far larger value.
    for (int code : {0, -1, 99, 108, 199, 203, 999}) EXPECT_EQ(tarnmsg::FindCode(code), nullptr) << code;
}

std::string AllBytes() {
    std::string s;
    // The counter is an int because an unsigned char could never exceed 255 and the loop would not
    // end. It starts at 1 since a NUL inside a field has no text form.
    for (int c = 1; c <= 255; ++c) s += static_cast<char>(c);
    return s;
}

// The records used by both the round-trip test and the threaded test; a case added here is run by
// both. Each must be buildable, so no text may hold a NUL.
std::vector<Rec> RoundTripTable() {
    const std::string all = AllBytes();
    const std::string big(100000, 'x');
    // Texts that look like the form itself must stay texts.
    const std::string tricky = " 3:abc; TM1 100 1 0:;";
    std::vector<Rec> t;
    // The codes whose record has exactly one text; 103 takes two and 101 and 102 take a list, so
    // they get their own rows below.
    for (int code : {100, 104, 105, 106, 107, 200, 201, 202}) {
        t.push_back({code, {""}});
        t.push_back({code, {"hello"}});
        t.push_back({code, {all}});
        // One field of 100255 bytes, so the length prefix has six digits and the awkward bytes sit
        // at the far end.
        t.push_back({code, {big + all}});
        t.push_back({code, {tricky}});
        t.push_back({code, {"<more>"}});
    }
    t.push_back({200, {"BNET"}});
    t.push_back({103, {"", ""}});
    t.push_back({103, {"a", "bc"}});
    t.push_back({103, {all, tricky}});
    t.push_back({103, {big, ""}});
    for (int code : {101, 102}) {
        // No targets and one empty target are different records: the first is written "TM1 101 0;"
        // and the second "TM1 101 1 0:;". Both must come back with the right count.
        t.push_back({code, {}});
        t.push_back({code, {"foo"}});
        t.push_back({code, {""}});
        t.push_back({code, {"", "", ""}});
        t.push_back({code, {all, "x", tricky, "<more>", big}});
        std::vector<std::string> many;
        // The numbers 0 to 999 give fields of one, two and three bytes, under a count of four
        // digits.
        for (int i = 0; i < 1000; ++i) many.push_back(std::to_string(i));
        t.push_back({code, many});
    }
    return t;
}

CString Build(const Rec& r) {
    // The builder is handed a raw pointer, so m has to stay alive until bBuildMessage has
    // returned.
    auto m = Make(r);
    CTarnMsgBuilder b(m.get());
    CString text;
    EXPECT_TRUE(b.bBuildMessage(text)) << r.code;
    return text;
}

// Returns an owning raw pointer, or null when the text is malformed. Callers wrap it in a
// unique_ptr, which also frees a record that was accepted when it should not have been.
tagBCMSG* Parse(const std::string& s) {
    CString text = Cs(s);
    CTarnMsgParser p(text);
    return p.lpParseMsg();
}

TEST(Codec, ExactForms) {
    // The number before the colon is the field's length in bytes, and the one after the code is
    // the number of fields.
    EXPECT_EQ(Str(Build({106, {"hello"}})), "TM1 106 1 5:hello;");
    EXPECT_EQ(Str(Build({103, {"a", "bc"}})), "TM1 103 2 1:a 2:bc;");
    EXPECT_EQ(Str(Build({101, {"foo"}})), "TM1 101 1 3:foo;");
    EXPECT_EQ(Str(Build({101, {}})), "TM1 101 0;");
    EXPECT_EQ(Str(Build({200, {"BNET"}})), "TM1 200 1 4:BNET;");
    EXPECT_EQ(Str(Build({100, {""}})), "TM1 100 1 0:;");
}

TEST(Codec, EveryRecordRoundTrips) {
    for (const Rec& r : RoundTripTable()) {
        CString text = Build(r);
        ASSERT_FALSE(text.IsEmpty());
        ASSERT_GE(text.GetLength(), 6);
        // A message whose last bytes were "<more>" would be taken by the frame reader as continued
        // and joined to the next one. The closing ';' rules that out even when the field itself
        // ends in the marker.
        EXPECT_NE(Str(text.Right(6)), "<more>") << r.code;
        // strlen stops at the first NUL, so the two lengths agree only if none occurs inside the
        // text. The frame reader drops whatever follows a NUL.
        EXPECT_EQ(std::strlen(text.GetString()), static_cast<size_t>(text.GetLength()))
            << "a NUL in the text of " << r.code;

        CTarnMsgParser p(text);
        std::unique_ptr<tagBCMSG> m(p.lpParseMsg());
        // Cut to 80 characters, since some of these texts run past 100000 bytes.
        ASSERT_TRUE(m) << r.code << ": " << Str(text).substr(0, 80);
        EXPECT_EQ(m->nType, r.code);
        EXPECT_EQ(Texts(m.get()), r.texts) << r.code;
    }
}

TEST(Codec, BuilderRefuses) {
    // The text is filled beforehand so that the checks show a refusal clears the output rather
    // than leaving the old content in it.
    CString text = "left over";
    CTarnMsgBuilder none(nullptr);
    EXPECT_FALSE(none.bBuildMessage(text));
    EXPECT_TRUE(text.IsEmpty());

    for (int code : {0, 99, 108, 199, 203, -1, 1100}) {
        tagBCNOTIFYMSG m;
        m.nType = code;
        m.strText = "x";
        text = "left over";
        CTarnMsgBuilder b(&m);
        EXPECT_FALSE(b.bBuildMessage(text)) << code;
        EXPECT_TRUE(text.IsEmpty()) << code;
    }

    // A NUL inside a field cannot survive the trip, so there is no text.
    tagBCATTACHMSG a;
    a.nType = BCMSG_ATTACH;
    // The length 3 is given explicitly; without it the literal would end at its NUL and the field
    // would be a valid "a".
    a.strSecond = CString("a\0b", 3);
    CTarnMsgBuilder b(&a);
    EXPECT_FALSE(b.bBuildMessage(text));
    EXPECT_TRUE(text.IsEmpty());

    // A record of another kind than its code names has no text either.
    tagBCSTATEMSG st;
    st.nType = BCMSG_ADDTARGET;
    // The code and the record are each valid alone. Only the pairing is wrong, as code 101 wants a
    // target list and this record holds a state text.
    st.strState = "BNET";
    text = "left over";
    CTarnMsgBuilder wrong(&st);
    EXPECT_FALSE(wrong.bBuildMessage(text));
    EXPECT_TRUE(text.IsEmpty());
}

TEST(Codec, MalformedGivesNull) {
    const std::string cases[] = {
        "",
        "TM1",
        "TM1 ",
        "TM2 106 1 5:hello;",   // another version
        "tm1 106 1 5:hello;",
        "TM1  106 1 5:hello;",  // two blanks
        "TM1 106  1 5:hello;",
        "TM1 106 1  5:hello;",
        "TM1 106 1 5:hello ;",
        " TM1 106 1 5:hello;",
        "TM1 106 1 5:hello",    // no ';'
        "TM1 106 1 5:hello;;",  // trailing bytes
        "TM1 106 1 5:hello;\n",
        "TM1 106 1 5:hello<more>",
        "TM1 106 1 6:hello;",   // length past the end
        "TM1 106 1 4:hello;",   // length short: 'o' where ';' belongs
        "TM1 106 1 5hello;",
        "TM1 106 1 :hello;",
        "TM1 106 1 05:hello;",  // leading zeros
        "TM1 0106 1 5:hello;",
        "TM1 106 01 5:hello;",
        "TM1 101 00;",
        "TM1 106 1 +5:hello;",
        "TM1 106 1 -5:hello;",
        "TM1 106 1 0x5:hello;",
        "TM1 106 1 5:hel",
        "TM1 106 1 18446744073709551621:hello;",  // 2^64 + 5
        "TM1 106 1 99999999999999999999999999:x;",
        "TM1 101 4294967297 0:;",                   // 2^32 + 1 fields
        "TM1 101 99999999999999 0:;",
        "TM1 101 2 0:;",                            // fewer fields than counted
        "TM1 101 1 0: 0:;",                         // more fields than counted
        "TM1 106 0;",                               // wrong count for the code
        "TM1 106 2 1:a 1:b;",
        "TM1 103 1 1:a;",
        "TM1 103 3 1:a 1:b 1:c;",
        "TM1 200 0;",
        "TM1 201 2 0: 0:;",
        "TM1 202 0;",
        "TM1 99 1 1:a;",                            // unknown codes
        "TM1 108 1 1:a;",
        "TM1 203 1 1:a;",
        "TM1 0 1 1:a;",
        "TM1 1000 1 1:a;",
        "TM1 100100 1 1:a;",
        "TM1 x 1 1:a;",
        "TM1 106 1",
        "TM1 106 1 ",
        "TM1 106 1 5",
        "TM1 106 1 5:",
        std::string("TM1 106 1 5:he\0lo;", 18),     // NUL is never text
        std::string("TM1 106 1 5:hello;\0", 19),
        std::string("TM1\0" "106 1 5:hello;", 18),
    };
    // Each entry has to fail by itself, so a new malformed text should differ from a valid one in
    // a single point; otherwise another check could reject it first.
    for (const std::string& s : cases) {
        std::unique_ptr<tagBCMSG> m(Parse(s));
        EXPECT_FALSE(m) << "accepted: " << s;
    }
}

// Huge counts in a short text must fail before anything big is allocated;
// with the sanitizer's allocation limits this would abort instead.
TEST(Codec, HugeCountWithManyEmptyFieldsIsBounded) {
    // The count claims 100000 while the loop appends 99999 empty fields. "TM1 101 " is 8
    // characters long, so the six-digit count begins at index 8, where the replacement below puts
    // the true number.
    std::string s = "TM1 101 100000";
    for (int i = 0; i < 99999; ++i) s += " 0:";
    s += ";";
    EXPECT_FALSE(std::unique_ptr<tagBCMSG>(Parse(s)));
    // The same text with the right count parses.
    s.replace(8, 6, "99999");
    std::unique_ptr<tagBCMSG> m(Parse(s));
    ASSERT_TRUE(m);
    // The cast is valid because code 101 makes exactly this record type, as the table test checks.
    EXPECT_EQ(static_cast<tagBCADDTARGETMSG&>(*m).arrTargets.GetSize(), 99999);
}

// Every truncation of a valid text is malformed: no prefix is a message.
TEST(Codec, EveryPrefixIsMalformed) {
    CString full = Build({103, {"ab", "<more>"}});
    const std::string s = Str(full);
    // The bound leaves out the full text, which is valid. The text is "TM1 103 2 2:ab 6:<more>;",
    // 24 bytes, so prefixes of 0 to 23 bytes are tried, including one that ends right after
    // "<more>".
    for (size_t n = 0; n < s.size(); ++n)
        EXPECT_FALSE(std::unique_ptr<tagBCMSG>(Parse(s.substr(0, n)))) << n;
}

TEST(StateWords, ExactBothWays) {
    EXPECT_EQ(BcStateFromWord("BNET"), BNET);
    EXPECT_EQ(BcStateFromWord("BLOCAL"), BLOCAL);
    EXPECT_EQ(BcStateFromWord("BOFF"), BOFF);
    // The match is exact: other case, blanks on either side, a shortened word and the empty word
    // all give -1. BINOP is an enumerator, yet it has no word in either direction.
    for (const char* w : {"bnet", "BNET ", " BOFF", "", "BINOP", "BLOC"}) EXPECT_EQ(BcStateFromWord(w), -1) << w;
    EXPECT_EQ(BcStateFromWord(nullptr), -1);
    for (int n : {static_cast<int>(BNET), static_cast<int>(BLOCAL), static_cast<int>(BOFF)}) EXPECT_EQ(BcStateFromWord(BcStateWord(n)), n);
    for (int n : {static_cast<int>(BINOP), -1, 4, 1000}) EXPECT_EQ(BcStateWord(n), nullptr) << n;
}

// Each thread has its own records, builders, parsers and texts. What they share is the table,
// which is only read, and the atomic failure counter.
TEST(Codec, ConcurrentBuildersAndParsers) {
    const auto table = RoundTripTable();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The lambda captures table and failures by reference, so the threads must be joined
        // before either goes out of scope.
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                for (const Rec& r : table) {
                    auto m = Make(r);
                    CString text;
                    CTarnMsgBuilder b(m.get());
                    if (!b.bBuildMessage(text)) { ++failures; continue; }
                    CTarnMsgParser p(text);
                    std::unique_ptr<tagBCMSG> back(p.lpParseMsg());
                    // Compares the code alone; the field contents are compared in
                    // EveryRecordRoundTrips.
                    if (!back || back->nType != r.code) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

// A parse given spare storage builds a one-text record's field in it, and
// gives the same record as without; records of other shapes leave it alone.
TEST(Codec, SpareStorageIsUsedForTheText) {
    CString spare;
    spare.Preallocate(1 << 20);
    // Remembers the address of the spare's buffer, which is later compared with the address of the
    // parsed text to tell reuse from a copy.
    const char* storage = spare.GetString();
    CString text("TM1 100 1 5:hello;");
    std::unique_ptr<tagBCMSG> msg(CTarnMsgParser(text).lpParseMsg(&spare));
    ASSERT_TRUE(msg);
    CString& got = static_cast<tagBCNOTIFYMSG&>(*msg).strText;
    EXPECT_STREQ(got.GetString(), "hello");
    EXPECT_EQ(got.GetString(), storage) << "built in the spare's storage";
    // The buffer now belongs to the record, so the spare is left with no allocation and must be
    // given storage again before it can serve another parse.
    EXPECT_EQ(spare.GetAllocLength(), 0);

    CString targets("TM1 101 2 1:a 1:b;"), again;
    again.Preallocate(100);
    msg.reset(CTarnMsgParser(targets).lpParseMsg(&again));
    ASSERT_TRUE(msg);
    EXPECT_EQ(static_cast<tagBCADDTARGETMSG&>(*msg).arrTargets.GetSize(), 2);
    EXPECT_GE(again.GetAllocLength(), 100) << "a list takes no spare";

    CString bad("TM1 100 1 9:short;");
    // The field claims 9 bytes but only "short;" follows, so the parse fails and returns null even
    // with a spare at hand.
    EXPECT_EQ(CTarnMsgParser(bad).lpParseMsg(&again), nullptr);
}

// A message of one field read or written in parts (its beginning, the field
// where it is, the end) is the message the builder and the parser know.
TEST(Codec, OneFieldInParts) {
    for (int code : {BCMSG_BROADCAST, BCMSG_NOTIFYALL, BCMSG_STATE})
        for (const std::string& field : {std::string(), std::string("a;b 1:c"), std::string(40000, 'q')}) {
            std::unique_ptr<tagBCMSG> rec = Make({code, {field}});
            CString built;
            ASSERT_TRUE(CTarnMsgBuilder(rec.get()).bBuildMessage(built));
            const std::string whole = Str(built);
            char head[tarnmsg::kOneFieldHeadMax];
            const size_t n = tarnmsg::PutOneFieldHead(code, field.size(), head);
            // The head is used with its returned length rather than as a C string. For code 100
            // and an empty field it is the 12 bytes "TM1 100 1 0:".
            EXPECT_EQ(std::string(head, n) + field + tarnmsg::kMessageEnd, whole);

            int peeked = 0;
            size_t codeAt = 0, total = 0, fieldAt = 0;
            // Only the n bytes of the head are passed in, so the total is worked out from the
            // announced length. With the 40000-byte field that is 16 + 40000 + 1 = 40017.
            ASSERT_TRUE(tarnmsg::PeekOneField(whole.data(), n, &peeked, &codeAt, &total, &fieldAt));
            EXPECT_EQ(peeked, code);
            EXPECT_EQ(total, whole.size());
            EXPECT_EQ(fieldAt, n);

            // The rest starts at the field's first byte and still includes the closing ';', which
            // ParseOneFieldRest checks.
            CString rest = Cs(whole.substr(n));
            std::unique_ptr<tagBCMSG> got(tarnmsg::ParseOneFieldRest(code, field.size(), rest));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->nType, code);
            const tarnmsg::Fields f = tarnmsg::FindCode(code)->fields(*got);
            EXPECT_EQ(Str(*f.text[0]), field);
        }

    struct Bad {
        int code;
        size_t len;
        const char* rest;
    };
    // The first five have a rest that isn't exactly three bytes and a ';'. The last three have a
    // well-formed rest, but their code is for two texts, for a list, or unknown.
    const Bad bad[] = {
        {BCMSG_BROADCAST, 3, "abc"},     {BCMSG_BROADCAST, 3, "ab;"},    {BCMSG_BROADCAST, 3, "abc;x"},
        {BCMSG_BROADCAST, 3, "abc!"},    {BCMSG_BROADCAST, 3, ""},       {BCMSG_ATTACH, 3, "abc;"},
        {BCMSG_ADDTARGET, 3, "abc;"},    {999, 3, "abc;"},
    };
    for (const Bad& b : bad) {
        CString rest(b.rest);
        EXPECT_EQ(tarnmsg::ParseOneFieldRest(b.code, b.len, rest), nullptr) << b.code << " " << b.rest;
    }
}
