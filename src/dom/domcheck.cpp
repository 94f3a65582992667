/*
 * domcheck.cpp --
 *
 *	Name and character checks over UTF-8 strings: XML Names, NCNames,
 *	QNames, PI targets, character data, comment, CDATA and PI contents,
 *	BMP-only data, HTML5 custom element names, and the routine that drops
 *	or replaces illegal characters.
 *
 *	Every check is a pure predicate: it never allocates and never reads
 *	past the terminating NUL, whatever the bytes are.  A multi-byte
 *	sequence counts as a character only when it is well-formed UTF-8
 *	(shortest form, complete, no surrogate code point, at most U+10FFFF);
 *	anything else is "not a name" and an illegal character.  So Tcl's
 *	two-byte form of U+0000 (C0 80) is an illegal character too.
 */

#include "dom/dom.h"
#include "dom/nametables.h"

namespace {

typedef unsigned char uchar;

inline bool isCont(uchar b) { return (b & 0xC0) == 0x80; }

/* The sequence at p (p[0] != 0): its length 1..4 when it is well-formed,
 * else minus the number of bytes it covers -- the lead byte and the
 * continuation bytes that follow it, up to the length the lead announces,
 * or just the one byte when it cannot lead a sequence.  Stops at the first
 * byte that is not a continuation byte, so the NUL is never stepped over. */
inline int utf8Seq(const uchar *p) {
    uchar b = p[0];
    if (b < 0x80) return 1;
    int n = b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
    if (n == 0) return -1;
    int k = 1;
    while (k < n && isCont(p[k])) k++;
    if (k < n) return -k;
    switch (n) {
    case 2:
        if (b < 0xC2) return -2;                              /* overlong, C0 80 included */
        break;
    case 3:
        if (b == 0xE0 && p[1] < 0xA0) return -3;              /* overlong */
        if (b == 0xED && p[1] > 0x9F) return -3;              /* U+D800..U+DFFF */
        break;
    default:
        if (b == 0xF0 && p[1] < 0x90) return -4;              /* overlong */
        if (b > 0xF4 || (b == 0xF4 && p[1] > 0x8F)) return -4;  /* above U+10FFFF */
        break;
    }
    return n;
}

/* The legal XML character at p: its length, or minus the bytes that form
 * one illegal character (p[0] != 0). */
inline int xmlCharLen(const uchar *p) {
    if (p[0] < 0x80) return CharBit[p[0]] ? 1 : -1;
    int n = utf8Seq(p);
    if (n == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return -3;  /* U+FFFE, U+FFFF */
    return n;
}

/* Membership of a well-formed two- or three-byte sequence in the class
 * given by a page map, found from the bytes without decoding. */
constexpr bool inClass(const unsigned char *pages, uchar b0, uchar b1, uchar b2, int n) {
    unsigned row = n == 2 ? pages[(b0 >> 2) & 7] : pages[((b0 & 0x0F) << 4) + ((b1 >> 2) & 0x0F)];
    unsigned word = n == 2 ? row * 8 + (b0 & 3) * 2 + ((b1 >> 5) & 1)
                           : row * 8 + (b1 & 3) * 2 + ((b2 >> 5) & 1);
    unsigned bit = n == 2 ? b1 & 0x1F : b2 & 0x1F;
    return (namingBitmap[word] >> bit) & 1;
}

/* The same lookup for a code point of U+0080..U+FFFF (table self-tests). */
constexpr bool cpInClass(const unsigned char *pages, unsigned cp) {
    if (cp < 0x800)
        return inClass(pages, uchar(0xC0 | (cp >> 6)), uchar(0x80 | (cp & 0x3F)), 0, 2);
    return inClass(pages, uchar(0xE0 | (cp >> 12)), uchar(0x80 | ((cp >> 6) & 0x3F)),
                   uchar(0x80 | (cp & 0x3F)), 3);
}

static_assert(cpInClass(nmstrtPages, 0x00C0) && !cpInClass(namePages, 0x00D7), "Latin-1");
static_assert(cpInClass(namePages, 0x00B7) && !cpInClass(nmstrtPages, 0x00B7), "U+00B7");
static_assert(cpInClass(namePages, 0x0387) && !cpInClass(nmstrtPages, 0x0387), "U+0387");
static_assert(cpInClass(nmstrtPages, 0x3007) && cpInClass(nmstrtPages, 0x4E00) &&
              cpInClass(nmstrtPages, 0x9FA5) && !cpInClass(namePages, 0x9FA6), "ideographs");
static_assert(cpInClass(nmstrtPages, 0xAC00) && cpInClass(nmstrtPages, 0xD7A3) &&
              !cpInClass(namePages, 0xD7A4), "Hangul");
static_assert(!cpInClass(namePages, 0xF900) && !cpInClass(namePages, 0xFF21) &&
              !cpInClass(namePages, 0x2070) && !cpInClass(namePages, 0x037F), "non-names");
static_assert(cpInClass(namePages, 0x0300) && !cpInClass(nmstrtPages, 0x0300) &&
              cpInClass(namePages, 0x0660) && !cpInClass(nmstrtPages, 0x0660), "marks, digits");

/* Length of the name character at p by the given tables, or 0.  Characters
 * beyond the BMP and ill-formed sequences are never name characters. */
inline int nameCharLen(const uchar *p, const unsigned char *ascii, const unsigned char *pages) {
    if (p[0] < 0x80) return ascii[p[0]] ? 1 : 0;   /* the NUL is in no table */
    int n = utf8Seq(p);
    if (n != 2 && n != 3) return 0;
    return inClass(pages, p[0], p[1], n == 3 ? p[2] : 0, n) ? n : 0;
}

/* A whole string: one start character, then name characters. */
inline int isName(const uchar *p, const unsigned char *start7, const unsigned char *char7) {
    int n = nameCharLen(p, start7, nmstrtPages);
    if (!n) return 0;
    for (p += n; *p; p += n) {
        n = nameCharLen(p, char7, namePages);
        if (!n) return 0;
    }
    return 1;
}

inline const uchar *u(const char *s) { return reinterpret_cast<const uchar *>(s); }

}  // namespace

/* =========================================================================
 * Single characters
 * ========================================================================= */

int domIsNameStartChar(const char *p) { return nameCharLen(u(p), nameStart7Bit, nmstrtPages); }
int domIsNameChar(const char *p) { return nameCharLen(u(p), nameChar7Bit, namePages); }
int domIsNCNameStartChar(const char *p) { return nameCharLen(u(p), NCnameStart7Bit, nmstrtPages); }
int domIsNCNameChar(const char *p) { return nameCharLen(u(p), NCnameChar7Bit, namePages); }

/* =========================================================================
 * Names
 * ========================================================================= */

/* An XML Name: NameStartChar NameChar*. */
int domIsNAME(const char *str) { return isName(u(str), nameStart7Bit, nameChar7Bit); }

/* An NCName: a Name without colons. */
int domIsNCNAME(const char *str) { return isName(u(str), NCnameStart7Bit, NCnameChar7Bit); }

/* A QName: NCName (':' NCName)?. */
int domIsQNAME(const char *str) {
    const uchar *p = u(str);
    int n = nameCharLen(p, NCnameStart7Bit, nmstrtPages);
    if (!n) return 0;
    int colon = 0;
    for (p += n; *p; p += n) {
        if (*p == ':' && !colon) {
            colon = 1;
            p++;
            n = nameCharLen(p, NCnameStart7Bit, nmstrtPages);
        } else {
            n = nameCharLen(p, NCnameChar7Bit, namePages);
        }
        if (!n) return 0;
    }
    return 1;
}

/* A PITarget: a Name other than "xml" in any mix of case. */
int domIsPINAME(const char *str) {
    const uchar *p = u(str);
    if (p[0] && p[1] && p[2] && !p[3] && (p[0] & ~0x20) == 'X' && (p[1] & ~0x20) == 'M' &&
        (p[2] & ~0x20) == 'L')
        return 0;
    return domIsNAME(str);
}

/* =========================================================================
 * Character data
 * ========================================================================= */

/* Only legal XML characters (Char production). */
int domIsChar(const char *str) {
    const uchar *p = u(str);
    while (*p) {
        int n = xmlCharLen(p);
        if (n < 0) return 0;
        p += n;
    }
    return 1;
}

/* Comment content: legal characters, no "--", no trailing '-'. */
int domIsComment(const char *str) {
    for (const char *p = str; *p; p++) {
        if (*p == '-' && (p[1] == '-' || p[1] == '\0')) return 0;
    }
    return domIsChar(str);
}

/* CDATA section content: legal characters without "]]>". */
int domIsCDATA(const char *str) {
    if (strstr(str, "]]>")) return 0;
    return domIsChar(str);
}

/* Processing-instruction data: legal characters without "?>". */
int domIsPIValue(const char *str) {
    if (strstr(str, "?>")) return 0;
    return domIsChar(str);
}

/* Well-formed UTF-8 with every character in the Basic Multilingual Plane
 * (not a test of XML legality). */
int domIsBMPChar(const char *str) {
    const uchar *p = u(str);
    while (*p) {
        int n = utf8Seq(p);
        if (n < 1 || n > 3) return 0;
        p += n;
    }
    return 1;
}

/* =========================================================================
 * HTML5 custom element names
 *
 * [a-z] PCENChar* '-' PCENChar*, not one of the reserved names.
 * ========================================================================= */

namespace {

bool isPCENCodePoint(unsigned cp) {
    return cp == 0xB7 || (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) ||
           (cp >= 0xF8 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) ||
           (cp >= 0x200C && cp <= 0x200D) || (cp >= 0x203F && cp <= 0x2040) ||
           (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) ||
           (cp >= 0x3001 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) ||
           (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

const char *const reservedCustomNames[] = {
    "annotation-xml", "color-profile", "font-face", "font-face-src",
    "font-face-uri", "font-face-format", "font-face-name", "missing-glyph"};

}  // namespace

int domIsHTML5CustomName(const char *str) {
    const uchar *p = u(str);
    if (*p < 'a' || *p > 'z') return 0;
    int hyphen = 0;
    for (p++; *p;) {
        uchar c = *p;
        if (c < 0x80) {
            if (c == '-') {
                hyphen = 1;
            } else if (!(c == '.' || c == '_' || (c >= '0' && c <= '9') ||
                         (c >= 'a' && c <= 'z'))) {
                return 0;
            }
            p++;
            continue;
        }
        int n = utf8Seq(p);
        if (n < 2) return 0;
        unsigned cp;
        if (n == 2) cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        else if (n == 3) cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        else cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                  (p[3] & 0x3Fu);
        if (!isPCENCodePoint(cp)) return 0;
        p += n;
    }
    if (!hyphen) return 0;
    for (const char *r : reservedCustomNames) {
        if (strcmp(str, r) == 0) return 0;
    }
    return 1;
}

/* =========================================================================
 * Cleaning
 * ========================================================================= */

/* Copies str to clearedstr with every illegal character replaced by the
 * replacement (repllen bytes; 0 drops them).  An ill-formed sequence
 * counts as one illegal character.  When str is clean, *changed is 0 and
 * clearedstr is not touched; otherwise *changed is 1 and clearedstr is
 * initialised here and holds the result. */
void domClearString(const char *str, const char *replacement, int repllen,
                    Tcl_DString *clearedstr, int *changed) {
    const uchar *p = u(str);
    const uchar *run = p;
    *changed = 0;
    if (!replacement) repllen = 0;
    while (*p) {
        int n = xmlCharLen(p);
        if (n > 0) {
            p += n;
            continue;
        }
        if (!*changed) {
            *changed = 1;
            Tcl_DStringInit(clearedstr);
        }
        Tcl_DStringAppend(clearedstr, reinterpret_cast<const char *>(run), int(p - run));
        if (repllen > 0) Tcl_DStringAppend(clearedstr, replacement, repllen);
        p += -n;
        run = p;
    }
    if (*changed)
        Tcl_DStringAppend(clearedstr, reinterpret_cast<const char *>(run), int(p - run));
}
