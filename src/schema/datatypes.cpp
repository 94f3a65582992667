/*
 * datatypes.cpp --
 *
 *	The text constraints that run no script: XSD-style integers, numbers
 *	and booleans, dates, times and durations, base64 and hexBinary, XML
 *	names and tokens, fixed values, enumerations, glob matching, lengths,
 *	the nesting constraints (allOf, oneOf, not, strip, whitespace, split)
 *	and the ID, key and JSON type checks.
 *
 *	Every text a check receives is plain UTF-8 with a NUL at text[len]
 *	(the nesting constraints copy the pieces they hand on into buffers of
 *	their own).  The common checks walk the bytes once and allocate
 *	nothing.
 */

#include "schema/schema.h"

namespace {

// Compares bytes directly, so the locale plays no part and the bytes of a multi-byte character
// never pass as digits.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Counts the digits from t[i] up to the first other byte or to len. Callers read 0 as "no number
// here" and add the result to their index to step past the run.
int digitsAt(const char *t, int len, int i) {
    int n = 0;
    while (i + n < len && isDigit(t[i + n])) n++;
    return n;
}

// Both bytes must already be known to be digits; nothing is checked here, and other bytes would
// give a meaningless number.
int twoDigits(const char *t, int i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); }

/* A piece of text copied into a NUL-terminated buffer of its own: a small
 * one on the stack, a larger one from the heap. */
struct TextBuf {
    char  small[256];
    char *data = small;
    int   len = 0;
    int   cap = (int)sizeof small;
    ~TextBuf() { if (data != small) domFree(data); }
    // Makes room for n bytes plus the NUL by doubling the capacity: n = 255 still fits the 256
    // bytes on the stack, n = 256 moves to a 512-byte heap block. Only the len bytes in use are
    // carried over, so set and push write the terminator again afterwards.
    void reserve(int n) {
        if (n + 1 <= cap) return;
        int c = cap;
        while (c < n + 1) c *= 2;
        char *d = static_cast<char *>(domAlloc((size_t)c));
        memcpy(d, data, (size_t)len);
        // The first block is the array inside the object, which must not be handed to domFree; the
        // destructor makes the same test.
        if (data != small) domFree(data);
        data = d;
        cap = c;
    }
    void set(const char *s, int n) {
        // The old content is dropped first, so that a growing reserve does not copy bytes about to
        // be overwritten.
        len = 0;
        reserve(n);
        memcpy(data, s, (size_t)n);
        len = n;
        data[len] = '\0';
    }
    void push(char c) {
        reserve(len + 1);
        data[len++] = c;
        data[len] = '\0';
    }
    TextBuf() { small[0] = '\0'; }
    // A copied object would share the heap block, or point into the other object's array, and the
    // block would be freed twice.
    TextBuf(const TextBuf &) = delete;
    TextBuf &operator=(const TextBuf &) = delete;
};

} // namespace

/* =========================================================================
 * Numbers
 * ========================================================================= */

int schemaIsXsdInteger(const char *t, int len, int form) {
    if (len == 0) return 0;
    int i = 0;
    char sign = 0;
    if (t[0] == '+' || t[0] == '-') sign = t[i++];
    int n = digitsAt(t, len, i);
    if (n == 0 || i + n != len) return 0;
    bool allZero = true;
    for (int k = i; k < len; k++) {
        if (t[k] != '0') { allZero = false; break; }
    }
    switch (form) {
    case INT_INTEGER:      return 1;
    case INT_NEGATIVE:     return sign == '-' && !allZero;
    // Zero has no sign here: "-0" is non-negative and "+0" is non-positive, while neither counts
    // as negative or positive.
    case INT_NON_NEGATIVE: return sign != '-' || allZero;
    case INT_NON_POSITIVE: return sign == '-' || allZero;
    case INT_POSITIVE:     return sign != '-' && !allZero;
    default:               return 0;
    }
}

// Checks the range by comparing decimal strings, so that no digit count can overflow and the
// 64-bit limits need no wider type. A '+' is taken in both modes, a '-' only in the signed one.
int schemaIsSizedInteger(const char *t, int len, int bits, int isUnsigned) {
    static const char *const posLimit[] = {"127", "32767", "2147483647", "9223372036854775807"};
    static const char *const negLimit[] = {"128", "32768", "2147483648", "9223372036854775808"};
    static const char *const uLimit[] = {"255", "65535", "4294967295", "18446744073709551615"};
    // Widths other than 8, 16 and 32 use the 64-bit limits.
    int which = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
    int i = 0;
    bool neg = false;
    if (len > 0 && (t[0] == '+' || (!isUnsigned && t[0] == '-'))) {
        neg = t[0] == '-';
        i++;
    }
    int n = digitsAt(t, len, i);
    if (n == 0 || i + n != len) return 0;
    while (i < len - 1 && t[i] == '0') i++;   /* leading zeros */
    int sig = len - i;
    if (sig == 1 && t[i] == '0') return 1;
    // The negative limit is one larger than the positive one, and the sign is no longer part of
    // the digits: with 8 bits "-128" is compared with "128" and passes, "+128" with "127" and
    // fails.
    const char *limit = isUnsigned ? uLimit[which] : neg ? negLimit[which] : posLimit[which];
    int llen = (int)strlen(limit);
    if (sig < llen) return 1;
    if (sig > llen) return 0;
    // With equal digit counts, byte order is numeric order. This holds only because the leading
    // zeros were skipped: "0200" as unsigned 8 bits compares "200" with "255".
    return memcmp(t + i, limit, (size_t)llen) <= 0;
}

// The digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
// "+" do not. There is no exponent: in "1e3" the scan stops at the 'e', short of len.
int schemaIsXsdNumber(const char *t, int len) {
    int i = 0;
    if (len > 0 && (t[0] == '+' || t[0] == '-')) i++;
    int n = digitsAt(t, len, i);
    i += n;
    if (i < len && t[i] == '.') {
        i++;
        int m = digitsAt(t, len, i);
        i += m;
        n += m;
    }
    return n > 0 && i == len;
}

int schemaIsXsdBoolean(const char *t, int len) {
    // Choosing by length first keeps memcmp within the text. The words are case-sensitive, so
    // "True" is rejected.
    switch (len) {
    case 1: return t[0] == '0' || t[0] == '1';
    case 4: return memcmp(t, "true", 4) == 0;
    case 5: return memcmp(t, "false", 5) == 0;
    default: return 0;
    }
}

/* =========================================================================
 * Dates, times, durations
 * ========================================================================= */

namespace {

/* -?YYYY-MM-DD at t[*pos]; advances *pos. */
bool datePart(const char *t, int len, int *pos) {
    int i = *pos;
    if (i < len && t[i] == '-') i++;
    int y = digitsAt(t, len, i);
    if (y < 4) return false;
    // A year of more than four digits may not be padded with zeros: "12024" passes, "02024" does
    // not.
    if (y > 4 && t[i] == '0') return false;
    if (y == 4 && memcmp(t + i, "0000", 4) == 0) return false;
    // The last four digits are enough for the leap year test, since 10000 is a multiple of 400:
    // "12000" is reduced to 2000 and is a leap year like it. This also keeps long years from
    // overflowing.
    int year = (t[i + y - 4] - '0') * 1000 + (t[i + y - 3] - '0') * 100 + (t[i + y - 2] - '0') * 10
               + (t[i + y - 1] - '0');
    i += y;
    // The length test has to come first, as it covers the reads up to t[i + 5].
    if (i + 6 > len || t[i] != '-' || !isDigit(t[i + 1]) || !isDigit(t[i + 2]) || t[i + 3] != '-'
        || !isDigit(t[i + 4]) || !isDigit(t[i + 5]))
        return false;
    int month = twoDigits(t, i + 1), day = twoDigits(t, i + 4);
    if (month < 1 || month > 12 || day < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int max = days[month - 1];
    // Century years are leap years only when divisible by 400: February has 29 days in 2000 and 28
    // in 1900.
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) max = 29;
    if (day > max) return false;
    *pos = i + 6;
    return true;
}

/* hh:mm:ss(.s+)? */
bool timePart(const char *t, int len, int *pos) {
    int i = *pos;
    if (i + 8 > len) return false;
    if (!isDigit(t[i]) || !isDigit(t[i + 1]) || t[i + 2] != ':' || !isDigit(t[i + 3])
        || !isDigit(t[i + 4]) || t[i + 5] != ':' || !isDigit(t[i + 6]) || !isDigit(t[i + 7]))
        return false;
    int h = twoDigits(t, i), m = twoDigits(t, i + 3), sec = twoDigits(t, i + 6);
    if (h > 24 || m > 59 || sec > 59) return false;
    // Hour 24 stands only for the end of the day: "24:00:00" passes, "24:00:01" does not, and the
    // test below also refuses a fraction after it.
    if (h == 24 && (m != 0 || sec != 0)) return false;
    i += 8;
    if (i < len && t[i] == '.') {
        if (h == 24) return false;
        int n = digitsAt(t, len, i + 1);
        if (n == 0) return false;
        i += 1 + n;
    }
    *pos = i;
    return true;
}

/* The rest: nothing, Z, or +hh:mm / -hh:mm. */
bool timeZone(const char *t, int len, int i) {
    if (i == len) return true;
    if (t[i] == 'Z') return i + 1 == len;
    if (t[i] != '+' && t[i] != '-') return false;
    if (i + 6 != len || !isDigit(t[i + 1]) || !isDigit(t[i + 2]) || t[i + 3] != ':'
        || !isDigit(t[i + 4]) || !isDigit(t[i + 5]))
        return false;
    int h = twoDigits(t, i + 1), m = twoDigits(t, i + 4);
    if (h > 14 || m > 59) return false;
    // The largest offset is 14 hours exactly: "+13:59" and "+14:00" pass, "+14:01" does not.
    return h < 14 || m == 0;
}

} // namespace

int schemaIsDate(const char *t, int len) {
    int i = 0;
    return datePart(t, len, &i) && timeZone(t, len, i);
}

int schemaIsDateTime(const char *t, int len) {
    int i = 0;
    if (!datePart(t, len, &i)) return 0;
    if (i >= len || t[i] != 'T') return 0;
    i++;
    return timePart(t, len, &i) && timeZone(t, len, i);
}

int schemaIsTime(const char *t, int len) {
    int i = 0;
    return timePart(t, len, &i) && timeZone(t, len, i);
}

/* -?P(nY)?(nM)?(nD)?(T(nH)?(nM)?(n(.n+)?S)?)? with at least one part, and
 * at least one after T. */
int schemaIsDuration(const char *t, int len) {
    int i = 0;
    if (i < len && t[i] == '-') i++;
    if (i >= len || t[i] != 'P') return 0;
    i++;
    bool any = false, inTime = false, timeAny = false;
    // Holds the rank of the last part read; ranks must strictly rise, which enforces the order and
    // forbids repeats. Y, M, D are 1 to 3, T is 4, and H, M, S after it are 5 to 7. "P1Y2M" gives
    // 1, 2 and passes; "P2M1Y" gives 2, 1 and fails.
    int last = 0;
    while (i < len) {
        if (t[i] == 'T') {
            if (inTime) return 0;
            inTime = true;
            last = 4;
            i++;
            if (i == len) return 0;
            continue;
        }
        int n = digitsAt(t, len, i);
        if (n == 0) return 0;
        i += n;
        bool frac = false;
        if (i < len && t[i] == '.') {
            int m = digitsAt(t, len, i + 1);
            if (m == 0) return 0;
            i += 1 + m;
            frac = true;
        }
        if (i >= len) return 0;
        int rank;
        switch (t[i]) {
        case 'Y': rank = inTime ? 0 : 1; break;
        // The same letter is months before T and minutes after it, hence the two ranks. The other
        // letters get rank 0, which is rejected, on the wrong side of T.
        case 'M': rank = inTime ? 6 : 2; break;
        case 'D': rank = inTime ? 0 : 3; break;
        case 'H': rank = inTime ? 5 : 0; break;
        case 'S': rank = inTime ? 7 : 0; break;
        default: rank = 0; break;
        }
        if (rank == 0 || rank <= last) return 0;
        // Only seconds may have a fraction: "PT1.5S" passes, "PT1.5H" does not.
        if (frac && t[i] != 'S') return 0;
        last = rank;
        i++;
        any = true;
        if (inTime) timeAny = true;
        if (frac && i != len) return 0;
    }
    return any && (!inTime || timeAny);
}

/* =========================================================================
 * Binary encodings
 * ========================================================================= */

int schemaIsBase64(const char *t, int len) {
    int count = 0, pad = 0;
    for (int i = 0; i < len; i++) {
        char c = t[i];
        if (isXmlSpace(c)) continue;
        if (c == '=') {
            pad++;
            count++;
            continue;
        }
        if (pad) return 0;   /* "=" only as padding at the end */
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+'
              || c == '/'))
            return 0;
        count++;
    }
    return pad <= 2 && count % 4 == 0;
}

int schemaIsHexBinary(const char *t, int len) {
    // Two digits make one byte, so an odd count is rejected, and so is empty text, unlike in
    // schemaIsBase64.
    if (len == 0 || len % 2) return 0;
    for (int i = 0; i < len; i++) {
        char c = t[i];
        if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return 0;
    }
    return 1;
}

/* =========================================================================
 * Names and tokens
 * ========================================================================= */

/* Length of the Nmtoken at t[i] (0 for none). */
static int nmtokenAt(const char *t, int len, int i) {
    int start = i;
    while (i < len) {
        // The result serves as the byte length of the name character, 0 when there is none. A
        // character whose bytes would run past len ends the token.
        int n = domIsNameChar(t + i);
        if (n == 0 || i + n > len) break;
        i += n;
    }
    return i - start;
}

// Blanks around the single token are tolerated, but only the space character, not tabs or line
// ends.
int schemaIsNmtoken(const char *t, int len) {
    int i = 0;
    while (i < len && t[i] == ' ') i++;
    int n = nmtokenAt(t, len, i);
    if (n == 0) return 0;
    i += n;
    while (i < len && t[i] == ' ') i++;
    return i == len;
}

int schemaIsNmtokens(const char *t, int len) {
    int i = 0, tokens = 0;
    while (i < len) {
        while (i < len && t[i] == ' ') i++;
        if (i == len) break;
        int n = nmtokenAt(t, len, i);
        if (n == 0) return 0;
        tokens++;
        i += n;
        // A token must be followed by a space or the end; otherwise it was cut short by a byte
        // that is no name character, and the whole list is invalid.
        if (i < len && t[i] != ' ') return 0;
    }
    // Text that is empty or holds only spaces has no token and is rejected.
    return tokens > 0;
}

// Steps by lead bytes alone and does not look at the continuation bytes. A continuation byte in
// lead position, or a byte from 0xF8 up, gives -1.
int schemaUtf8Length(const char *text, int len) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    int chars = 0;
    for (int i = 0; i < len; chars++) {
        unsigned char b = t[i];
        if (b < 0x80) i += 1;
        else if (b >= 0xC0 && b < 0xE0) i += 2;
        else if (b >= 0xE0 && b < 0xF0) i += 3;
        else if (b >= 0xF0 && b < 0xF8) i += 4;
        else return -1;
    }
    return chars;
}

/* =========================================================================
 * Glob matching
 * ========================================================================= */

namespace {

/* Decodes one character (a byte that starts no sequence counts as one). */
int decodeChar(const unsigned char *p, int avail, int *ch) {
    unsigned char b = p[0];
    int n = b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
    if (n <= 1 || n > avail) {
        *ch = b;
        return 1;
    }
    // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 this gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
    int c = b & (0xFF >> (n + 1));
    for (int k = 1; k < n; k++) {
        if ((p[k] & 0xC0) != 0x80) {
            *ch = b;
            return 1;
        }
        c = (c << 6) | (p[k] & 0x3F);
    }
    *ch = c;
    return n;
}

inline int foldCase(int ch, int nocase) {
    if (!nocase) return ch;
    // ASCII is folded here without a call into Tcl, which handles the rest.
    if (ch < 0x80) return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch;
    return Tcl_UniCharToLower(ch);
}

/* Matches the one-character element of the pattern at *pp against ch.
 * Returns 1 (matched), 0 (not), and advances *pp past the element. */
int matchElement(const unsigned char *pat, int plen, int *pp, int ch, int nocase) {
    int p = *pp;
    int pc;
    if (pat[p] == '?') {
        *pp = p + 1;
        return 1;
    }
    if (pat[p] == '[') {
        p++;
        int c = foldCase(ch, nocase);
        bool matched = false;
        for (;;) {
            if (p >= plen || pat[p] == ']') {
                *pp = plen;      /* never matches: nothing after can help */
                return 0;
            }
            int start;
            p += decodeChar(pat + p, plen - p, &start);
            // The ends of a range are folded like the character itself, so with nocase "[A-F]"
            // covers 'c' and 'C' alike.
            start = foldCase(start, nocase);
            if (p < plen && pat[p] == '-') {
                p++;
                if (p >= plen) {
                    *pp = plen;
                    return 0;
                }
                int end;
                p += decodeChar(pat + p, plen - p, &end);
                end = foldCase(end, nocase);
                // A range may be written in either direction: "[z-a]" matches like "[a-z]".
                if ((start <= c && c <= end) || (end <= c && c <= start)) {
                    matched = true;
                    break;
                }
            } else if (start == c) {
                matched = true;
                break;
            }
        }
        /* Skip to the closing bracket (an unclosed set runs to the end). */
        while (p < plen && pat[p] != ']') p++;
        *pp = p < plen ? p + 1 : plen;
        return matched;
    }
    // A backslash makes the next character literal, so "\*" matches a star. A backslash that ends
    // the pattern matches nothing.
    if (pat[p] == '\\') {
        p++;
        if (p >= plen) {
            *pp = plen;
            return 0;
        }
    }
    p += decodeChar(pat + p, plen - p, &pc);
    *pp = p;
    return foldCase(pc, nocase) == foldCase(ch, nocase);
}

} // namespace

// Works without recursion by remembering only the last star: starP is the pattern position after
// it, starT the end of the text it has taken so far. An earlier star need not be retried, as the
// later one can absorb whatever the earlier would have. With "*ab" and "aab", 'b' fails against
// the second 'a', starT moves to 1, and "ab" then matches the rest.
int schemaGlobMatch(const char *pattern, int plen, const char *text, int tlen, int nocase) {
    const auto *pat = reinterpret_cast<const unsigned char *>(pattern);
    const auto *str = reinterpret_cast<const unsigned char *>(text);
    int p = 0, t = 0, starP = -1, starT = 0;
    for (;;) {
        if (p < plen && pat[p] == '*') {
            while (p < plen && pat[p] == '*') p++;
            // A star at the end of the pattern takes all remaining text, so there is no need to
            // scan it.
            if (p == plen) return 1;
            starP = p;
            starT = t;
            continue;
        }
        if (p == plen && t == tlen) return 1;
        if (p < plen && t < tlen) {
            int ch;
            int n = decodeChar(str + t, tlen - t, &ch);
            int np = p;
            if (matchElement(pat, plen, &np, ch, nocase)) {
                p = np;
                t += n;
                continue;
            }
        }
        /* Mismatch: let the last star take one more character. */
        if (starP < 0 || starT >= tlen) return 0;
        int ch;
        // Moves on by a whole character, so that matching never resumes in the middle of a UTF-8
        // sequence.
        starT += decodeChar(str + starT, tlen - starT, &ch);
        t = starT;
        p = starP;
    }
}

/* =========================================================================
 * Checks
 * ========================================================================= */

int schemaCheckText(SchemaData *s, SchemaCP *cp, const char *text, int len) {
    if (cp->constraintCount == 0) return 1;
    // Nested constraints come back through this function, so the counter measures recursion depth.
    // Every path that raised it must lower it again, or later checks would run into the limit too
    // early. Exceeding the limit is reported as a script error, not as a plain rejection.
    if (++s->checkDepth > SCHEMA_MAX_TEXT_NESTING) {
        s->checkDepth--;
        schemaSetScriptError(s, "Text constraints nested too deeply", -1);
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < cp->constraintCount; i++) {
        const SchemaTextConstraint *tc = &cp->constraints[i];
        if (!tc->check(s, tc->data, text, len)) {
            ok = 0;
            break;
        }
    }
    s->checkDepth--;
    return ok;
}

int schemaCheckNested(SchemaData *s, void *data, const char *text, int len) {
    return schemaCheckText(s, static_cast<SchemaCP *>(data), text, len);
}

// The same as a nested check, because schemaCheckText already demands that every constraint
// accepts.
int schemaCheckAllOf(SchemaData *s, void *data, const char *text, int len) {
    return schemaCheckNested(s, data, text, len);
}

/* 1 when some constraint of cp accepts the text (stopping at the first),
 * 0 when none does, -1 when a script failed. */
static int someAccepts(SchemaData *s, SchemaCP *cp, const char *text, int len) {
    for (int i = 0; i < cp->constraintCount; i++) {
        const SchemaTextConstraint *tc = &cp->constraints[i];
        if (tc->check(s, tc->data, text, len)) return 1;
        // A failed script also returns 0, so the flag has to be looked at before the next
        // alternative is tried; otherwise the failure would pass for an ordinary rejection.
        if (s->scriptFailed == 1) return -1;
    }
    return 0;
}

int schemaCheckOneOf(SchemaData *s, void *data, const char *text, int len) {
    return someAccepts(s, static_cast<SchemaCP *>(data), text, len) == 1;
}

int schemaCheckNot(SchemaData *s, void *data, const char *text, int len) {
    // Tests for 0 rather than negating, so that -1 does not turn a failed script into an accepted
    // text.
    return someAccepts(s, static_cast<SchemaCP *>(data), text, len) == 0;
}

int schemaCheckStrip(SchemaData *s, void *data, const char *text, int len) {
    int a = 0, b = len;
    while (a < b && isXmlSpace(text[a])) a++;
    while (b > a && isXmlSpace(text[b - 1])) b--;
    // Text with nothing to strip is handed on as it is, without a copy. Otherwise a copy is
    // needed, since the nested checks expect a NUL right after the last byte.
    if (a == 0 && b == len) return schemaCheckText(s, static_cast<SchemaCP *>(data), text, len);
    TextBuf buf;
    buf.set(text + a, b - a);
    return schemaCheckText(s, static_cast<SchemaCP *>(data), buf.data, buf.len);
}

int schemaCheckWsReplace(SchemaData *s, void *data, const char *text, int len) {
    TextBuf buf;
    buf.set(text, len);
    // Each white space byte becomes one space, so the length stays the same.
    for (int i = 0; i < len; i++) {
        if (isXmlSpace(buf.data[i])) buf.data[i] = ' ';
    }
    return schemaCheckText(s, static_cast<SchemaCP *>(data), buf.data, buf.len);
}

int schemaCheckWsCollapse(SchemaData *s, void *data, const char *text, int len) {
    TextBuf buf;
    // One reservation suffices: each blank written stands for at least one white space byte read,
    // so the result is never longer than the input.
    buf.reserve(len);
    int i = 0;
    while (i < len && isXmlSpace(text[i])) i++;
    bool pendingBlank = false;
    for (; i < len; i++) {
        if (isXmlSpace(text[i])) {
            pendingBlank = true;
            continue;
        }
        // The blank is written only when another character follows, which drops trailing white
        // space: " a \t b " becomes "a b".
        if (pendingBlank) buf.push(' ');
        pendingBlank = false;
        buf.push(text[i]);
    }
    return schemaCheckText(s, static_cast<SchemaCP *>(data), buf.data, buf.len);
}

int schemaCheckSplitWs(SchemaData *s, void *data, const char *text, int len) {
    auto *cp = static_cast<SchemaCP *>(data);
    TextBuf buf;
    int pieces = 0, i = 0;
    while (i < len) {
        while (i < len && isXmlSpace(text[i])) i++;
        if (i == len) break;
        int start = i;
        while (i < len && !isXmlSpace(text[i])) i++;
        buf.set(text + start, i - start);
        pieces++;
        // Every piece must pass the constraints by itself; the first that fails rejects the whole
        // text.
        if (!schemaCheckText(s, cp, buf.data, buf.len)) return 0;
    }
    // Empty or blank text has no pieces and is rejected, even when the constraints would accept an
    // empty string.
    return pieces > 0;
}

/* A table of values that are defined (ivalue 1) or only referenced so far
 * (ivalue 0), with the count of the latter.  Nothing is recorded in the
 * engine's no-record mode. */
static int defineValue(SchemaData *s, SchemaMap *map, int *unknown, const char *text, int len) {
    SchemaMapEntry *e = schemaMapFind(map, text, len);
    if (!e) {
        // In no-record mode a new value is accepted but leaves no trace, while one already defined
        // is still rejected below.
        if (!s->noRecord) schemaMapInsert(map, text, len, nullptr)->ivalue = 1;
        return 1;
    }
    if (e->ivalue == 1) return 0;   /* defined twice */
    if (!s->noRecord) {
        // The value was referenced before its definition, which now settles it: the entry becomes
        // defined and one unknown reference fewer remains.
        e->ivalue = 1;
        (*unknown)--;
    }
    return 1;
}

// Always accepts, since the definition may still follow; what stays open is kept in the unknown
// count. That count is of distinct values: two references to "a" raise it once, so a single
// definition of "a" brings it back.
static int referenceValue(SchemaData *s, SchemaMap *map, int *unknown, const char *text, int len) {
    if (s->noRecord) return 1;
    int isNew;
    SchemaMapEntry *e = schemaMapInsert(map, text, len, &isNew);
    if (isNew) {
        e->ivalue = 0;
        (*unknown)++;
    }
    return 1;
}

/* id / idref: the document table, or the named ID space. */
int schemaCheckId(SchemaData *s, void *data, const char *text, int len) {
    auto *space = static_cast<SchemaIdSpace *>(data);
    return space ? defineValue(s, &space->ids, &space->unknownRefs, text, len)
                 : defineValue(s, &s->docIds, &s->unknownIdRefs, text, len);
}

int schemaCheckIdref(SchemaData *s, void *data, const char *text, int len) {
    auto *space = static_cast<SchemaIdSpace *>(data);
    return space ? referenceValue(s, &space->ids, &space->unknownRefs, text, len)
                 : referenceValue(s, &s->docIds, &s->unknownIdRefs, text, len);
}

/* key / keyref: only while a scope of the key space is open. */
int schemaCheckKey(SchemaData *s, void *data, const char *text, int len) {
    auto *ks = static_cast<SchemaKeySpace *>(data);
    // Outside an open scope, or while hasEntries is not set, there is no table to record in, so
    // the value is accepted unchecked. schemaCheckKeyref does the same.
    if (ks->active <= 0 || !ks->hasEntries) return 1;
    return defineValue(s, &ks->entries, &ks->unknownRefs, text, len);
}

int schemaCheckKeyref(SchemaData *s, void *data, const char *text, int len) {
    auto *ks = static_cast<SchemaKeySpace *>(data);
    if (ks->active <= 0 || !ks->hasEntries) return 1;
    return referenceValue(s, &ks->entries, &ks->unknownRefs, text, len);
}

// Looks at the node being checked, not at the text, and accepts when there is no such node. The
// wanted type is carried in the data pointer itself, so data must never be dereferenced or freed.
int schemaCheckJsonType(SchemaData *s, void *data, const char *, int) {
    if (!s->currentTextNode) return 1;
    return s->currentTextNode->info == (unsigned char)(intptr_t)data;
}
