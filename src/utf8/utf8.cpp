/*
 * utf8.cpp --
 *
 *	The boundary between Tcl's string form and plain UTF-8.  Tcl 8.6 keeps
 *	a character above U+FFFF as two 3-byte surrogate sequences and U+0000
 *	as the bytes C0 80; the DOM, expat and gumbo use plain UTF-8.
 */

#include "utf8/utf8.h"
#include "dom/dom.h"   /* DOM_PANIC */

#include <cstdio>
#include <cstring>

static inline bool isHighSurrogate(const unsigned char *p, const unsigned char *end) {
    return end - p >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xAF && (p[2] & 0xC0) == 0x80;
}
static inline bool isLowSurrogate(const unsigned char *p, const unsigned char *end) {
    return end - p >= 3 && p[0] == 0xED && p[1] >= 0xB0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80;
}

const char *tcldom_TclToUtf8(const char *s, int len, Tcl_DString *ds, int *outLen) {
    Tcl_DStringInit(ds);
    if (len < 0) len = (int)strlen(s);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *end = p + len;
    /* Find the first surrogate pair; most strings have none. */
    const unsigned char *q = p;
    for (;;) {
        q = static_cast<const unsigned char *>(memchr(q, 0xED, end - q));
        if (!q) {
            *outLen = len;
            return s;
        }
        if (isHighSurrogate(q, end) && isLowSurrogate(q + 3, end)) break;
        q++;
    }
    Tcl_DStringSetLength(ds, len);
    unsigned char *out = reinterpret_cast<unsigned char *>(Tcl_DStringValue(ds));
    unsigned char *o = out;
    const unsigned char *start = p;
    while (q) {
        memcpy(o, start, q - start);
        o += q - start;
        unsigned hi = ((q[1] & 0x0F) << 6) | (q[2] & 0x3F);
        unsigned lo = ((q[4] & 0x0F) << 6) | (q[5] & 0x3F);
        unsigned cp = 0x10000 + (hi << 10) + lo;
        *o++ = (unsigned char)(0xF0 | (cp >> 18));
        *o++ = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
        *o++ = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (unsigned char)(0x80 | (cp & 0x3F));
        start = q + 6;
        q = start;
        for (;;) {
            q = static_cast<const unsigned char *>(memchr(q, 0xED, end - q));
            if (!q) break;
            if (isHighSurrogate(q, end) && isLowSurrogate(q + 3, end)) break;
            q++;
        }
    }
    memcpy(o, start, end - start);
    o += end - start;
    Tcl_DStringSetLength(ds, (int)(o - out));
    *outLen = (int)(o - out);
    return Tcl_DStringValue(ds);
}

namespace {

bool needsConversion(const unsigned char *p, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (p[i] >= 0xF0 || p[i] == 0) return true;
    }
    return false;
}

/* Plain UTF-8 to Tcl's form, handed to out.put(bytes, n) piece by piece:
 * U+0000 becomes C0 80, a character above U+FFFF two 3-byte surrogates;
 * bytes that are no valid 4-byte sequence pass on as they are. */
template <class Out>
void toTclForm(const unsigned char *p, const unsigned char *end, Out &out) {
    const unsigned char *start = p;
    while (p < end) {
        unsigned char b = *p;
        if (b != 0 && b < 0xF0) {
            p++;
            continue;
        }
        out.put(start, (size_t)(p - start));
        if (b == 0) {
            out.put("\xC0\x80", 2);
            p++;
        } else if (b <= 0xF4 && end - p >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
                   (p[3] & 0xC0) == 0x80) {
            unsigned cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                          (p[3] & 0x3Fu);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                cp -= 0x10000;
                unsigned hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
                char buf[6] = {(char)(0xE0 | (hi >> 12)), (char)(0x80 | ((hi >> 6) & 0x3F)),
                               (char)(0x80 | (hi & 0x3F)), (char)(0xE0 | (lo >> 12)),
                               (char)(0x80 | ((lo >> 6) & 0x3F)), (char)(0x80 | (lo & 0x3F))};
                out.put(buf, 6);
            } else {
                out.put(p, 4);
            }
            p += 4;
        } else {
            out.put(p, 1);
            p++;
        }
        start = p;
    }
    out.put(start, (size_t)(p - start));
}

struct CountOut {
    size_t n = 0;
    void put(const void *, size_t k) { n += k; }
};
struct BufferOut {
    char *o;
    void put(const void *s, size_t k) {
        memcpy(o, s, k);
        o += k;
    }
};

} // namespace

int tcldom_Utf8NeedsConversion(const char *s, int len) {
    return needsConversion(reinterpret_cast<const unsigned char *>(s), (size_t)len) ? 1 : 0;
}

namespace {

/* The length of the Tcl form of len bytes at p (len itself when nothing
 * changes); *convert tells whether anything does. */
size_t tclFormLength(const unsigned char *p, size_t len, bool *convert) {
    *convert = needsConversion(p, len);
    if (!*convert) return len;
    CountOut count;
    toTclForm(p, p + len, count);
    return count.n;
}

} // namespace

int tcldom_Utf8ToTclDString(const char *s, size_t len, Tcl_DString *ds) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    bool convert;
    size_t need = tclFormLength(p, len, &convert);
    size_t have = (size_t)Tcl_DStringLength(ds);
    if (need > TCLDOM_MAX_VALUE_LENGTH - have) return TCL_ERROR;
    /* set straight to its length: appending would double the buffer past
     * what its size can count */
    Tcl_DStringSetLength(ds, (int)(have + need));
    char *o = Tcl_DStringValue(ds) + have;
    if (convert) {
        BufferOut out{o};
        toTclForm(p, p + len, out);
    } else if (len) {
        memcpy(o, s, len);
    }
    return TCL_OK;
}

int tcldom_TooLargeError(Tcl_Interp *interp, size_t len) {
    if (interp) {
        char buf[160];
        snprintf(buf, sizeof buf,
                 "a string of %zu bytes exceeds the maximum size of a Tcl value or available "
                 "memory", len);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(buf, -1));
    }
    return TCL_ERROR;
}

Tcl_Obj *tcldom_NewUtf8ObjLarge(Tcl_Interp *interp, const char *s, size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const size_t limit = TCLDOM_MAX_VALUE_LENGTH;
    bool convert = len <= limit && needsConversion(p, len);
    size_t need = len;
    if (convert) {
        CountOut count;
        toTclForm(p, p + len, count);
        need = count.n;
    }
    Tcl_Obj *obj = Tcl_NewObj();
    if (need > limit || !Tcl_AttemptSetObjLength(obj, (int)need)) {
        Tcl_DecrRefCount(obj);   /* frees the unreferenced value */
        tcldom_TooLargeError(interp, len);
        return nullptr;
    }
    if (convert) {
        BufferOut out{obj->bytes};
        toTclForm(p, p + len, out);
    } else if (len) {
        memcpy(obj->bytes, s, len);
    }
    return obj;
}

/* Converted straight into the value (a dynamic string could not grow past
 * 1 GiB); a value that cannot exist ends the process as Tcl itself does. */
Tcl_Obj *tcldom_NewUtf8Obj(const char *s, int len) {
    if (len < 0) len = (int)strlen(s);
    if (!tcldom_Utf8NeedsConversion(s, len)) return Tcl_NewStringObj(s, len);
    Tcl_Obj *obj = tcldom_NewUtf8ObjLarge(nullptr, s, (size_t)len);
    if (!obj) DOM_PANIC("max size for a Tcl value exceeded");
    return obj;
}

int tcldom_AppendUtf8ToObj(Tcl_Interp *interp, Tcl_Obj *obj, const char *s, size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    bool convert;
    size_t need = tclFormLength(p, len, &convert);
    int haveLen;
    Tcl_GetStringFromObj(obj, &haveLen);
    size_t have = (size_t)haveLen;
    if (need > TCLDOM_MAX_VALUE_LENGTH - have) return tcldom_TooLargeError(interp, have + len);
    if (!convert) {
        Tcl_AppendToObj(obj, s, (int)len);
        return TCL_OK;
    }
    if (!Tcl_AttemptSetObjLength(obj, (int)(have + need))) {
        return tcldom_TooLargeError(interp, have + len);
    }
    BufferOut out{obj->bytes + have};
    toTclForm(p, p + len, out);
    return TCL_OK;
}

void tcldom_SetUtf8Result(Tcl_Interp *interp, const char *s, int len) {
    Tcl_SetObjResult(interp, tcldom_NewUtf8Obj(s, len));
}

int tcldom_SetUtf8ResultLarge(Tcl_Interp *interp, const char *s, size_t len) {
    Tcl_Obj *value = tcldom_NewUtf8ObjLarge(interp, s, len);
    if (!value) return TCL_ERROR;
    Tcl_SetObjResult(interp, value);
    return TCL_OK;
}
