/*
 * Pins down how CString slices, formats, assigns, appends and compares. Results are checked as
 * text and as length, and the long append test builds a std::string alongside as the reference.
 * The aliasing and move cases run on one string in sequence, so each step starts from the text the
 * previous one left.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarnmsg61/CString.h"

namespace {

TEST(CStringTest, SlicesClampAtBothEnds) {
    const CString s("abcdef");
    // Counts and positions out of range are clamped, not refused: Mid(-2) starts at 0, Mid(4,99)
    // stops at the end with "ef", and a negative count gives an empty string.
    struct Case {
        const char* what;
        CString got;
        const char* want;
    } cases[] = {
        {"Left(0)", s.Left(0), ""},       {"Left(-1)", s.Left(-1), ""},
        {"Left(3)", s.Left(3), "abc"},    {"Left(6)", s.Left(6), "abcdef"},
        {"Left(99)", s.Left(99), "abcdef"},
        {"Right(0)", s.Right(0), ""},     {"Right(-5)", s.Right(-5), ""},
        {"Right(2)", s.Right(2), "ef"},   {"Right(99)", s.Right(99), "abcdef"},
        {"Mid(0)", s.Mid(0), "abcdef"},   {"Mid(5)", s.Mid(5), "f"},
        {"Mid(6)", s.Mid(6), ""},         {"Mid(7)", s.Mid(7), ""},
        {"Mid(-2)", s.Mid(-2), "abcdef"}, {"Mid(2,2)", s.Mid(2, 2), "cd"},
        {"Mid(4,99)", s.Mid(4, 99), "ef"}, {"Mid(1,0)", s.Mid(1, 0), ""},
        {"Mid(1,-1)", s.Mid(1, -1), ""},  {"Mid(6,1)", s.Mid(6, 1), ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.got.GetString(), c.want) << c.what;
        // EXPECT_STREQ stops at the first NUL, so a wrong stored length would pass without this
        // check.
        EXPECT_EQ(c.got.GetLength(), static_cast<int>(std::string(c.want).size())) << c.what;
    }
    EXPECT_STREQ(CString().Left(3).GetString(), "");
    EXPECT_STREQ(CString().Mid(1, 2).GetString(), "");
}

TEST(CStringTest, FormatReplacesTheTextWhateverItsLength) {
    CString s("old text that is longer than the result");
    s.Format("%d-%s", 42, "x");
    EXPECT_STREQ(s.GetString(), "42-x");
    EXPECT_EQ(s.GetLength(), 4);
    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s.GetString(), "");
    std::string big(5000, 'q');
    s.Format("<%s>", big.c_str());
    // 5000 characters plus the two brackets.
    EXPECT_EQ(s.GetLength(), 5002);
    EXPECT_EQ(std::string(s.GetString()), "<" + big + ">");
}

TEST(CStringTest, AssigningItselfOrAPieceOfItselfKeepsTheText) {
    CString s("hello world");
    const CString& alias = s;
    s = alias;
    EXPECT_STREQ(s.GetString(), "hello world");
    // The source pointer lies inside the string being overwritten, so the old text must survive
    // until it is copied.
    s = s.GetString() + 6;  // its own storage
    EXPECT_STREQ(s.GetString(), "world");
    s += s;
    EXPECT_STREQ(s.GetString(), "worldworld");
    // Offset 5 in "worldworld" is the second "world"; growing the storage must not lose it.
    s += s.GetString() + 5;
    EXPECT_STREQ(s.GetString(), "worldworldworld");
    // Also shows that a moved-from string can be assigned to again.
    CString moved(std::move(s));
    s = std::move(moved);
    EXPECT_STREQ(s.GetString(), "worldworldworld");
}

TEST(CStringTest, ManyAppendsBuildTheWholeText) {
    CString s;
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        std::string piece = std::to_string(i) + ",";
        s += piece.c_str();
        want += piece;
    }
    s += 'z';
    want += 'z';
    // 4 letters, the NUL and 6 letters make 11; a plain C string would end after "tail".
    s.Append("tail\0hidden", 11);  // counted: embedded NUL kept
    want.append("tail\0hidden", 11);
    // Fatal on a mismatch, because the next check reads that many characters.
    ASSERT_EQ(s.GetLength(), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(s.GetString(), static_cast<size_t>(s.GetLength())), want);
    EXPECT_EQ(s.GetString()[s.GetLength()], '\0');

    CString copy(s);
    EXPECT_TRUE(copy == s);
    s.Empty();
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s, "");
    // Emptying the source must leave the copy's text alone.
    EXPECT_EQ(copy.GetLength(), static_cast<int>(want.size()));
}

TEST(CStringTest, ComparesExactly) {
    CString s("Abc");
    EXPECT_TRUE(s == "Abc");
    EXPECT_FALSE(s == "abc");
    EXPECT_FALSE(s == "Ab");
    EXPECT_LT(s.Compare("Abd"), 0);
    // A null pointer compares equal to an empty string.
    EXPECT_EQ(CString().Compare(nullptr), 0);
    EXPECT_TRUE("Abc" == s);
}

}  // namespace
