/*
 * markupint.h --
 *
 *	Internal header of the markup parsers (HTML, HTML5, simple XML) and the
 *	JSON parser: a growable byte buffer, UTF-8 output of code points, the
 *	scanning steps the two hand-written scanners share, linking new nodes,
 *	and a map from names to their interned form with a few bits and a
 *	counter per name.
 */

#ifndef SYLV_MARKUPINT_H
#define SYLV_MARKUPINT_H

#include "formats/formats.h"

#include <climits>
#include <cstdint>

/* Space, tab, line feed and carriage return. */
inline bool markupIsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool markupIsAlpha(unsigned char c) {
    return (unsigned char)((c | 0x20) - 'a') < 26;
}
inline bool markupIsDigit(unsigned char c) { return (unsigned char)(c - '0') < 10; }
inline bool markupIsAlnum(unsigned char c) { return markupIsAlpha(c) || markupIsDigit(c); }
inline unsigned char markupLower(unsigned char c) {
    return (unsigned char)(c - 'A') < 26 ? (unsigned char)(c | 0x20) : c;
}

/* A growable byte buffer in domAlloc memory; grows geometrically. */
struct markupBuffer {
    char  *data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    markupBuffer() = default;
    markupBuffer(const markupBuffer &) = delete;
    markupBuffer &operator=(const markupBuffer &) = delete;
    ~markupBuffer() { domFree(data); }

    void reserve(size_t more) {
        if (len + more + 1 <= cap) return;
        size_t n = cap ? cap : 256;
        while (n < len + more + 1) n *= 2;
        data = static_cast<char *>(domRealloc(data, n));
        cap = n;
    }
    void put(const void *s, size_t n) {
        reserve(n);
        memcpy(data + len, s, n);
        len += n;
    }
    void putc(int c) {
        if (len + 2 > cap) reserve(1);
        data[len++] = (char)c;
    }
    /* A NUL after the content (not counted). */
    const char *terminate() {
        reserve(0);
        data[len] = '\0';
        return data;
    }
};

/* Appends code point cp (at most 0x10FFFF) as UTF-8. */
inline void markupPutUtf8(markupBuffer &b, unsigned cp) {
    char out[4];
    size_t n;
    if (cp < 0x80) {
        out[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = (char)(0xF0 | (cp >> 18));
        out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[3] = (char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    b.put(out, n);
}

inline int markupHexDigit(unsigned char c) {
    if (markupIsDigit(c)) return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* Reads decimal (or hexadecimal) digits from p; the value saturates at
 * 0x110000, beyond every code point.  Returns the end of the digits. */
inline const char *markupScanNumber(const char *p, const char *end, bool hex, unsigned long *v) {
    unsigned long value = 0;
    for (; p < end; p++) {
        int d = hex ? markupHexDigit((unsigned char)*p)
                    : (markupIsDigit((unsigned char)*p) ? *p - '0' : -1);
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + (unsigned)d;
        if (value > 0x110000) value = 0x110000;
    }
    *v = value;
    return p;
}

/* The first occurrence of the n bytes of seq in [p, end), or null. */
inline const char *markupFind(const char *p, const char *end, const char *seq, size_t n) {
    while ((size_t)(end - p) >= n) {
        const char *c = static_cast<const char *>(memchr(p, seq[0], (size_t)(end - p) - n + 1));
        if (!c) return nullptr;
        if (memcmp(c, seq, n) == 0) return c;
        p = c + 1;
    }
    return nullptr;
}

/* p is just after the DOCTYPE keyword: the position after the ">" that
 * ends the declaration (one inside a "[" ... "]" subset does not), or
 * null when the input ends first. */
inline const char *markupSkipDoctype(const char *p, const char *end) {
    bool inSubset = false;
    for (; p < end; p++) {
        if (inSubset) {
            if (*p == ']') inSubset = false;
        } else if (*p == '[') {
            inSubset = true;
        } else if (*p == '>') {
            return p + 1;
        }
    }
    return nullptr;
}

/* A processing instruction from its content [s, close): the target up to
 * the first whitespace, the data after the whitespace that follows it. */
inline domProcessingInstructionNode *markupNewPI(domDocument *doc, const char *s,
                                                 const char *close) {
    const char *t = s;
    while (t < close && !markupIsSpace((unsigned char)*t)) t++;
    const char *d = t;
    while (d < close && markupIsSpace((unsigned char)*d)) d++;
    size_t tl = (size_t)(t - s), dl = (size_t)(close - d);
    if (tl > (size_t)INT_MAX / 2) tl = (size_t)INT_MAX / 2;
    if (dl > (size_t)INT_MAX / 2) dl = (size_t)INT_MAX / 2;
    return domNewPIRecord(doc, s, (int)tl, d, (int)dl, 0);
}

/* FNV-1a over the bytes. */
inline uint32_t markupHash(const char *s, size_t len) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)s[i]) * 16777619u;
    return h;
}

/* One distinct name seen by a parse. */
struct markupNameEntry {
    const char *name;     /* interned in the document's table */
    uint32_t    hash;
    uint32_t    length;
    uint32_t    open;     /* open elements of this name (HTML parser) */
    uint32_t    flags;    /* from the classifier */
};

/* Names to their entries: open addressing over entry indices.  Entries
 * live in one array that may move as it grows; callers keep indices. */
struct markupNameMap {
    domDocument     *doc;
    Tcl_HashTable   *table;          /* where new names are interned */
    uint32_t       (*classify)(const char *name, size_t len);
    markupNameEntry *entries = nullptr;
    uint32_t         count = 0;
    uint32_t         capacity = 0;
    uint32_t        *slots = nullptr;  /* entry index + 1; 0 empty */
    uint32_t         mask = 0;

    markupNameMap(domDocument *d, Tcl_HashTable *t, uint32_t (*c)(const char *, size_t))
        : doc(d), table(t), classify(c) {}
    markupNameMap(const markupNameMap &) = delete;
    markupNameMap &operator=(const markupNameMap &) = delete;
    ~markupNameMap() {
        domFree(entries);
        domFree(slots);
    }

    /* The index + 1 of the entry for name, or 0. */
    uint32_t find(const char *name, size_t len, uint32_t hash) const {
        if (!slots) return 0;
        for (uint32_t s = hash & mask;; s = (s + 1) & mask) {
            uint32_t i = slots[s];
            if (!i) return 0;
            const markupNameEntry &e = entries[i - 1];
            if (e.hash == hash && e.length == len && memcmp(e.name, name, len) == 0) return i;
        }
    }

    /* The index of the entry for name (NUL-terminated at name[len]),
     * interning it on first use. */
    uint32_t intern(const char *name, size_t len, uint32_t hash) {
        uint32_t i = find(name, len, hash);
        if (i) return i - 1;
        if ((count + 1) * 2 > mask + 1 || !slots) rehash();
        if (count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            entries = static_cast<markupNameEntry *>(
                domRealloc(entries, sizeof(markupNameEntry) * capacity));
        }
        int isNew;
        Tcl_HashEntry *h = Tcl_CreateHashEntry(table, name, &isNew);
        markupNameEntry &e = entries[count];
        e.name = static_cast<const char *>(Tcl_GetHashKey(table, h));
        e.hash = hash;
        e.length = (uint32_t)len;
        e.open = 0;
        e.flags = classify ? classify(name, len) : 0;
        uint32_t s = hash & mask;
        while (slots[s]) s = (s + 1) & mask;
        slots[s] = ++count;
        return count - 1;
    }

  private:
    void rehash() {
        uint32_t size = slots ? (mask + 1) * 2 : 256;
        domFree(slots);
        slots = static_cast<uint32_t *>(domAllocZero(sizeof(uint32_t) * size));
        mask = size - 1;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t s = entries[i].hash & mask;
            while (slots[s]) s = (s + 1) & mask;
            slots[s] = i + 1;
        }
    }
};


/* Records a failure: an owned copy of message and the byte offset. */
inline void markupFail(domMarkupError *error, const char *message, long long position) {
    if (!error || error->message) return;
    error->message = domStrdup(message);
    error->position = position;
}

#endif /* SYLV_MARKUPINT_H */
