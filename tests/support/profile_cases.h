/*
 * One table of settings files and what the Windows profile calls read from
 * them: GetPrivateProfileIntA(section "S", key "K", default 7) and
 * GetPrivateProfileStringA("S", "K", default "dflt") into 128 bytes. The
 * expected values are those the real calls give (recorded under Wine, and
 * checked there by windows/profile_cases.c at every test run); the POSIX
 * profile reader must give the same (tests/unit/settings_test.cpp).
 * C and C++.
 */
#ifndef PMSCAN_PROFILE_CASES_H
#define PMSCAN_PROFILE_CASES_H

#include <stddef.h>
#include <stdint.h>

/* One row is a complete settings file with the results of two independent calls on it. Both look
   up the same key, but they can differ in kind: for K=12abc the number is 12 while the text stays
   12abc. A reader has to match both columns. */
typedef struct ProfileCase {
    /* Only labels the row; it is not part of the input. */
    const char* note;
    /* Hex escapes end their own literal where a hex digit follows, because an escape takes in all
       the hex digits after it: "\x01" and "5" joined in one literal would be read as a single
       escape. */
    const char* file; /* the whole file; may hold a NUL */
    /* Excludes the terminator that the compiler adds. It cannot be taken with strlen, which stops
       at an embedded NUL: the row with junk after the NUL has 15 bytes, and strlen would give 8.
       It is counted by hand, so it has to change together with the file text. */
    size_t size;      /* its bytes */
    /* The default 7 stands for a missing key and also for an empty value, while text that does not
       start with a number gives 0. Larger numbers keep their low 32 bits, so 4294967297 gives 1
       and 0xffffffff gives -1. */
    int32_t integer;  /* GetPrivateProfileIntA */
    /* The default appears only when no key with '=' is found; a key with nothing after the '='
       gives an empty string. One matching outer pair of quotes is removed and no more, so ""5""
       becomes "5" with quotes. */
    const char* text; /* GetPrivateProfileStringA */
} ProfileCase;

/* Some rows mark the two sides of a limit and belong together: 29 digits ending in 17 give 17, but
   with one more zero in front the 7 is no longer read and the result is 1. The quoted values of
   126, 127 and 128 show that quotes go before the cut to 127. The lowest integer is written as
   -2147483647 - 1 because 2147483648 does not fit a 32-bit int before the minus applies. Being
   static, the table is a separate copy in each source that includes it. */
static const ProfileCase kProfileCases[] = {
    {"double quotes stripped", "[S]\r\nK=\"1\"\r\n", 12, 1, "1"},
    {"single quotes stripped", "[S]\r\nK='1'\r\n", 12, 1, "1"},
    {"a quoted matrix row", "[S]\r\nK=\"1024,0,0\"\r\n", 19, 1024, "1024,0,0"},
    {"empty quotes: empty value", "[S]\r\nK=\"\"\r\n", 11, 7, ""},
    {"a lone quote stays", "[S]\r\nK=\"\r\n", 10, 0, "\""},
    {"an unclosed quote stays", "[S]\r\nK=\"1\r\n", 11, 0, "\"1"},
    {"quotes inside spaces", "[S]\r\nK=  \"1\"  \r\n", 16, 1, "1"},
    {"mismatched quotes stay", "[S]\r\nK=\"1'\r\n", 12, 0, "\"1'"},
    {"one pair only", "[S]\r\nK=\"\"5\"\"\r\n", 14, 0, "\"5\""},
    {"inner quote stays", "[S]\r\nK=\"a\"b\"\r\n", 14, 0, "a\"b"},
    {"empty value", "[S]\r\nK=\r\n", 9, 7, ""},
    {"blank value", "[S]\r\nK=   \r\n", 12, 7, ""},
    {"no '=': missing", "[S]\r\nK\r\n", 8, 7, "dflt"},
    {"no '=' first, then a value", "[S]\r\nK\r\nK=6\r\n", 13, 7, "dflt"},
    {"an empty first key wins", "[S]\r\nK =\r\nK=6\r\n", 15, 7, ""},
    {"spaces around name and '='", "[S]\r\n  K  =  5  \r\n", 18, 5, "5"},
    {"tabs around name and '='", "[S]\r\nK\t=\t5\t\r\n", 13, 5, "5"},
    {"spaces in the section name", "[ S ]\r\nK=5\r\n", 12, 5, "5"},
    {"text after the section", "[S] junk\r\nK=5\r\n", 15, 5, "5"},
    {"spaces before the section", "  [S]\r\nK=5\r\n", 12, 5, "5"},
    {"the last ']' ends the name", "[S]]\r\nK=5\r\n", 11, 7, "dflt"},
    {"a header without ']' is ignored", "[S]\r\n[X\r\nK=5\r\n", 14, 5, "5"},
    {"a key before any section", "K=5\r\n[S]\r\n", 10, 7, "dflt"},
    {"an empty section name", "[S]\r\n[]\r\nK=5\r\n", 14, 7, "dflt"},
    {"a ';' line is no key of ours", "[S]\r\n;K=5\r\nK=6\r\n", 16, 6, "6"},
    {"a '#' line is no key of ours", "[S]\r\n#K=5\r\n", 11, 7, "dflt"},
    {"';' inside a value stays", "[S]\r\nK=5 ; note\r\n", 17, 5, "5 ; note"},
    {"';' after quotes keeps them", "[S]\r\nK=\"5\" ; note\r\n", 19, 0, "\"5\" ; note"},
    {"the first key wins", "[S]\r\nK=5\r\nK=6\r\n", 15, 5, "5"},
    {"the first section wins", "[S]\r\nK=5\r\n[S]\r\nK=6\r\n", 20, 5, "5"},
    {"only the first section is searched", "[S]\r\nJ=1\r\n[S]\r\nK=6\r\n", 20, 7, "dflt"},
    {"other sections around", "[X]\r\nK=1\r\n[S]\r\nK=5\r\n[X]\r\n", 25, 5, "5"},
    {"names ignore letter case", "[s]\r\nk=5\r\n", 10, 5, "5"},
    {"'=' in the value", "[S]\r\nK==5\r\n", 11, 0, "=5"},
    {"LF line ends", "[S]\nK=5\n", 8, 5, "5"},
    {"CR line ends", "[S]\rK=5\r", 8, 5, "5"},
    {"a byte-order mark",
     "\xEF"
     "\xBB"
     "\xBF"
     "[S]\r\nK=5\r\n",
     13, 5, "5"},
    {"blank lines", "[S]\r\nJ=1\r\n\r\n\r\nK=5\r\n", 19, 5, "5"},
    {"a NUL ends the line",
     "[S]\r\nK=5\x00"
     "junk\r\n",
     15, 5, "5"},
    {"hexadecimal", "[S]\r\nK=0x10\r\n", 13, 16, "0x10"},
    {"upper-case X is no prefix", "[S]\r\nK=0X10\r\n", 13, 0, "0X10"},
    {"octal", "[S]\r\nK=0o17\r\n", 13, 15, "0o17"},
    {"binary", "[S]\r\nK=0b11\r\n", 13, 3, "0b11"},
    {"a leading zero is decimal", "[S]\r\nK=010\r\n", 12, 10, "010"},
    {"a sign before the prefix", "[S]\r\nK=-0x10\r\n", 14, -16, "-0x10"},
    {"a prefix without digits", "[S]\r\nK=0x\r\n", 11, 0, "0x"},
    {"digits up to the base", "[S]\r\nK=0x1g\r\n", 13, 1, "0x1g"},
    {"all 32 bits", "[S]\r\nK=0xffffffff\r\n", 19, -1, "0xffffffff"},
    {"wraps at 2^32", "[S]\r\nK=4294967297\r\n", 19, 1, "4294967297"},
    {"2^31 wraps negative", "[S]\r\nK=2147483648\r\n", 19, -2147483647 - 1, "2147483648"},
    {"below -2^31 wraps positive", "[S]\r\nK=-2147483649\r\n", 20, 2147483647, "-2147483649"},
    {"20 digits", "[S]\r\nK=99999999999999999999\r\n", 29, 1661992959, "99999999999999999999"},
    {"only 29 characters are read", "[S]\r\nK=000000000000000000000000000017\r\n", 39, 1,
     "000000000000000000000000000017"},
    {"29 characters", "[S]\r\nK=00000000000000000000000000017\r\n", 38, 17,
     "00000000000000000000000000017"},
    {"negative", "[S]\r\nK=-5\r\n", 11, -5, "-5"},
    {"plus sign", "[S]\r\nK=+5\r\n", 11, 5, "+5"},
    {"no space after the sign", "[S]\r\nK=- 5\r\n", 12, 0, "- 5"},
    {"a sign alone", "[S]\r\nK=-\r\n", 10, 0, "-"},
    {"digits then text", "[S]\r\nK=12abc\r\n", 14, 12, "12abc"},
    {"text", "[S]\r\nK=abc\r\n", 12, 0, "abc"},
    {"control characters are skipped",
     "[S]\r\nK=\x01"
     "5\r\n",
     11, 5,
     "\x01"
     "5"},
    {"control characters only",
     "[S]\r\nK=\x01"
     "\x02"
     "\r\n",
     11, 0,
     "\x01"
     "\x02"
     ""},
    {"a control character is not trimmed",
     "[S]\r\nK=1\x01"
     "\r\n",
     11, 1,
     "1\x01"
     ""},
    {"a long value is cut to 127",
     "[S]\r\nK="
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n",
     139, 0,
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"a quoted value of 126",
     "[S]\r\nK="
     "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\r\n",
     137, 0,
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"a quoted value of 127",
     "[S]\r\nK="
     "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\r\n",
     138, 0,
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"a quoted value of 128",
     "[S]\r\nK="
     "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\r\n",
     139, 0,
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
};

/* Follows the table by itself when rows are added. It works on the array, not on a pointer to it,
   so loops over the cases should use it where the table is visible; the result is a size_t. */
#define PROFILE_CASE_COUNT (sizeof kProfileCases / sizeof kProfileCases[0])

#endif
