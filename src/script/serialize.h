/*
 * serialize.h --
 *
 *	What the markup serializers (XML, canonical XML, HTML) and the JSON
 *	writer share: the serialization flags, the two output sinks (a growing
 *	Tcl value and a buffered channel), the Tcl-form copy of plain UTF-8 and
 *	the one character escaper tcldom_AppendEscaped.
 *
 *	The DOM holds plain UTF-8.  Everything a sink receives is already in
 *	Tcl's string form (characters above U+FFFF as surrogate pairs, U+0000
 *	as C0 80): the conversion happens inside the copy and escape loops, not
 *	in a second pass.  The string sink hands that text to Tcl as the value;
 *	the channel sink writes it with Tcl_WriteChars, which encodes it in the
 *	channel's encoding.  Both sinks therefore see byte-for-byte the same
 *	text.
 */

#ifndef SYLV_SERIALIZE_H
#define SYLV_SERIALIZE_H

#include "formats/htmlentities.h"
#include "script/tcldom.h"
#include <climits>
#include <cstring>

/* =========================================================================
 * Methods of documents and nodes (rows of the method tables)
 * ========================================================================= */

TCLDOM_METHOD(tcldom_m_asXML);            /* serialize_xml.cpp */
TCLDOM_METHOD(tcldom_m_asCanonicalXML);   /* serialize_xml.cpp */
TCLDOM_METHOD(tcldom_m_asJSON);           /* serialize_json.cpp */
TCLDOM_METHOD(tcldom_m_jsonType);         /* serialize_json.cpp */

/* =========================================================================
 * Serialization flags: one int of independent bits passed down the walk
 * and into the escaper.
 * ========================================================================= */

enum : int {
    SERIALIZE_XML_DECLARATION      = 0x1,
    SERIALIZE_DOCTYPE_DECLARATION  = 0x2,
    SERIALIZE_FOR_ATTR             = 0x4,
    SERIALIZE_ESCAPE_NON_ASCII     = 0x8,
    SERIALIZE_HTML_ENTITIES        = 0x10,
    SERIALIZE_ESCAPE_ALL_QUOT      = 0x20,
    SERIALIZE_NO_GT_ESCAPE         = 0x40,
    SERIALIZE_NO_EMPTY_ELEMENT_TAG = 0x80,
    SERIALIZE_INDENT_WITH_TAB      = 0x100,
    SERIALIZE_INDENT_ATTR_WITH_TAB = 0x200,
    SERIALIZE_ESCAPE_CR            = 0x400,
    SERIALIZE_ESCAPE_TAB           = 0x800,
    /* Characters above U+FFFF are written as characters, not as decimal
     * references (canonical XML writes every character as itself). */
    SERIALIZE_KEEP_NON_BMP         = 0x1000,
    /* -noMixedIndent: no line break or indentation is added inside an
     * element that has a text child, so its content stays as it is. */
    SERIALIZE_NO_MIXED_INDENT      = 0x2000
};

/* The flags that change what the escaper writes. */
constexpr int SERIALIZE_ESCAPER_MASK =
    SERIALIZE_FOR_ATTR | SERIALIZE_ESCAPE_NON_ASCII | SERIALIZE_HTML_ENTITIES |
    SERIALIZE_ESCAPE_ALL_QUOT | SERIALIZE_NO_GT_ESCAPE | SERIALIZE_ESCAPE_CR |
    SERIALIZE_ESCAPE_TAB | SERIALIZE_KEEP_NON_BMP;

/* =========================================================================
 * Sinks
 *
 * Both sinks expose the same small interface used by the templates below:
 *   put(s, n)   append n bytes that are already in Tcl form
 *   putc(c)     append one ASCII byte
 *   room(n)     a pointer with room for n bytes, or null after a failure;
 *               the caller writes and then calls advance(k) with k <= n
 *   failed()    true once the sink stopped taking output
 * Every put() call hands over whole characters, so a channel flush never
 * splits a multi-byte sequence.
 * ========================================================================= */

/* A growing Tcl value: writes straight into the value's string, growing it
 * geometrically with Tcl_AttemptSetObjLength.  The value must not be
 * shared.  finish() sets the final length; it must be called before the
 * value is used.  A result that would exceed the largest Tcl value (or
 * memory) makes the sink fail instead of aborting the process. */
struct tcldom_ValueSink {
    Tcl_Obj *obj;
    char    *base;
    char    *pos;
    char    *end;
    int      failure;   /* 0, or 1 = too large / out of memory */

    explicit tcldom_ValueSink(Tcl_Obj *value) : obj(value), failure(0) {
        int len;
        base = Tcl_GetStringFromObj(value, &len);
        pos = base + len;
        end = pos;
    }
    tcldom_ValueSink(const tcldom_ValueSink &) = delete;
    tcldom_ValueSink &operator=(const tcldom_ValueSink &) = delete;

    bool failed() const { return failure != 0; }

    /* Grows so that n more bytes fit; false when that is impossible. */
    bool grow(size_t n) {
        if (failure) return false;
        size_t used = (size_t)(pos - base);
        size_t cap = (size_t)(end - base);
        size_t want = cap < 256 ? 256 : cap * 2;
        if (want < used + n) want = used + n + 256;
        const size_t limit = (size_t)INT_MAX - 1;
        if (used + n > limit) {
            failure = 1;
            return false;
        }
        if (want > limit) want = limit;
        if (!Tcl_AttemptSetObjLength(obj, (int)want)) {
            failure = 1;
            return false;
        }
        base = obj->bytes;
        pos = base + used;
        end = base + want;
        return true;
    }
    char *room(size_t n) {
        if ((size_t)(end - pos) < n && !grow(n)) return nullptr;
        return pos;
    }
    void advance(size_t n) { pos += n; }
    void put(const char *s, size_t n) {
        if ((size_t)(end - pos) < n && !grow(n)) return;
        memcpy(pos, s, n);
        pos += n;
    }
    void putc(char c) {
        if (pos == end && !grow(1)) return;
        *pos++ = c;
    }
    /* Sets the value's length to what was written. */
    void finish() {
        if (pos != end || failure) Tcl_SetObjLength(obj, (int)(pos - base));
        base = obj->bytes;
        pos = end = base + obj->length;
    }
};

/* True when writing to chan can run a script (the channel, or a transform
 * stacked on it, is implemented in Tcl).  Output to such a channel must be
 * gathered completely and written after the walk, so that no script runs
 * while a walk holds pointers into a tree. */
bool tcldom_channelRunsScripts(Tcl_Channel chan);

/* A buffered writable channel.  Output is gathered in a private buffer and
 * written with Tcl_WriteChars; pieces larger than half the buffer go
 * straight through.  With whole set, nothing is written before flush(): the
 * buffer grows to hold the complete output (for channels whose writes can
 * run scripts; the one-argument constructor decides this by itself).  A
 * failed write makes the sink fail (errorCode keeps
 * errno); so does running out of memory in whole mode. */
struct tcldom_ChannelSink {
    enum { BUFSIZE = 65536 };
    Tcl_Channel chan;
    char       *base;
    char       *pos;
    char       *end;
    bool        whole;
    int         failure;    /* 0, 2 = a channel write failed, 3 = out of memory */
    int         errorCode;

    explicit tcldom_ChannelSink(Tcl_Channel channel)
        : tcldom_ChannelSink(channel, tcldom_channelRunsScripts(channel)) {}
    tcldom_ChannelSink(Tcl_Channel channel, bool gatherWhole)
        : chan(channel), whole(gatherWhole), failure(0), errorCode(0) {
        base = static_cast<char *>(Tcl_Alloc(BUFSIZE));
        pos = base;
        end = base + BUFSIZE;
    }
    ~tcldom_ChannelSink() {
        flush();
        Tcl_Free(base);
    }
    tcldom_ChannelSink(const tcldom_ChannelSink &) = delete;
    tcldom_ChannelSink &operator=(const tcldom_ChannelSink &) = delete;

    bool failed() const { return failure != 0; }

    void write(const char *s, size_t n) {
        while (n > 0 && !failure) {
            int chunk = n > (size_t)(INT_MAX / 2) ? INT_MAX / 2 : (int)n;
            /* Never split a character between two writes. */
            if ((size_t)chunk < n) {
                while (chunk > 0 && (static_cast<unsigned char>(s[chunk]) & 0xC0) == 0x80)
                    chunk--;
            }
            if (Tcl_WriteChars(chan, s, chunk) < 0) {
                failure = 2;
                errorCode = Tcl_GetErrno();
                return;
            }
            s += chunk;
            n -= (size_t)chunk;
        }
    }
    void flush() {
        if (pos > base && !failure) write(base, (size_t)(pos - base));
        pos = base;
    }
    /* Whole mode: grows the buffer so that n more bytes fit. */
    bool grow(size_t n) {
        if (failure) return false;
        size_t used = (size_t)(pos - base);
        size_t want = (size_t)(end - base) * 2;
        if (want < used + n) want = used + n + BUFSIZE;
        if (want > (size_t)UINT_MAX) want = (size_t)UINT_MAX;
        char *nb = want < used + n ? nullptr
                                   : static_cast<char *>(Tcl_AttemptRealloc(base, (unsigned)want));
        if (!nb) {
            failure = 3;
            pos = base;
            return false;
        }
        base = nb;
        pos = base + used;
        end = base + want;
        return true;
    }
    /* Room for n bytes; in streaming mode n must not exceed BUFSIZE. */
    char *room(size_t n) {
        if ((size_t)(end - pos) < n) {
            if (whole) {
                if (!grow(n)) return nullptr;
            } else {
                flush();
                if (failure) return nullptr;
            }
        }
        return pos;
    }
    void advance(size_t n) { pos += n; }
    void put(const char *s, size_t n) {
        if ((size_t)(end - pos) >= n) {
            memcpy(pos, s, n);
            pos += n;
            return;
        }
        if (whole) {
            if (!grow(n)) return;
        } else {
            flush();
            if (failure) return;
            if (n >= BUFSIZE / 2) {
                write(s, n);
                return;
            }
        }
        memcpy(pos, s, n);
        pos += n;
    }
    void putc(char c) {
        if (pos == end && !room(1)) return;
        *pos++ = c;
    }
};

/* =========================================================================
 * Characters
 * ========================================================================= */

/* Decodes the UTF-8 character at text (not reading at or past end) into
 * *cp and returns its byte length.  A byte that starts no well-formed
 * character yields length 1 and *cp = -1. */
inline int tcldom_UtfToUniChar(const char *text, const char *end, int *cp) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(end);
    unsigned b = p[0];
    if (b < 0x80) {
        *cp = (int)b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        if (e - p >= 2 && (p[1] & 0xC0) == 0x80) {
            *cp = (int)(((b & 0x1F) << 6) | (p[1] & 0x3F));
            return 2;
        }
    } else if (b >= 0xE0 && b <= 0xEF) {
        if (e - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            int v = (int)(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            if (v >= 0x800) {
                *cp = v;
                return 3;
            }
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        if (e - p >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
            (p[3] & 0xC0) == 0x80) {
            int v = (int)(((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                          (p[3] & 0x3F));
            if (v >= 0x10000 && v <= 0x10FFFF) {
                *cp = v;
                return 4;
            }
        }
    } else if (b == 0xC0 && e - p >= 2 && p[1] == 0x80) {
        /* Tcl's form of U+0000. */
        *cp = 0;
        return 2;
    }
    *cp = -1;
    return 1;
}

/* Writes a code point above U+FFFF as a surrogate pair in Tcl's form. */
template <class Sink>
inline void tcldom_PutSurrogatePair(Sink &out, int cp) {
    char *w = out.room(6);
    if (!w) return;
    unsigned v = (unsigned)cp - 0x10000;
    unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
    w[0] = (char)0xED;
    w[1] = (char)(0x80 | ((hi >> 6) & 0x3F));
    w[2] = (char)(0x80 | (hi & 0x3F));
    w[3] = (char)0xED;
    w[4] = (char)(0x80 | ((lo >> 6) & 0x3F));
    w[5] = (char)(0x80 | (lo & 0x3F));
    out.advance(6);
}

/* Writes "&#<decimal>;". */
template <class Sink>
inline void tcldom_PutCharRef(Sink &out, int cp) {
    char tmp[16];
    int n = 0;
    char digits[12];
    int d = 0;
    unsigned v = (unsigned)cp;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    tmp[n++] = '&';
    tmp[n++] = '#';
    while (d) tmp[n++] = digits[--d];
    tmp[n++] = ';';
    out.put(tmp, (size_t)n);
}

/* Bytes that the Tcl-form copy must look at: U+0000 and the lead bytes of
 * 4-byte characters. */
struct tcldom_ByteClass {
    unsigned char v[256];
};
constexpr tcldom_ByteClass tcldom_makeTclFormStops() {
    tcldom_ByteClass t{};
    t.v[0] = 1;
    for (int b = 0xF0; b <= 0xF4; b++) t.v[b] = 1;
    return t;
}
constexpr tcldom_ByteClass tcldom_tclFormStops = tcldom_makeTclFormStops();

/* Copies plain UTF-8 in Tcl's form: U+0000 becomes C0 80, characters
 * above U+FFFF become surrogate pairs; everything else is copied as is. */
template <class Sink>
void tcldom_PutTclForm(Sink &out, const char *s, size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *e = p + len;
    while (p < e) {
        const unsigned char *run = p;
        while (p < e && !tcldom_tclFormStops.v[*p]) p++;
        if (p > run) out.put(reinterpret_cast<const char *>(run), (size_t)(p - run));
        if (p == e) break;
        if (*p == 0) {
            out.put("\xC0\x80", 2);
            p++;
            continue;
        }
        int cp;
        int n = tcldom_UtfToUniChar(reinterpret_cast<const char *>(p),
                                    reinterpret_cast<const char *>(e), &cp);
        if (n == 4) {
            tcldom_PutSurrogatePair(out, cp);
        } else {
            out.put(reinterpret_cast<const char *>(p), 1);
        }
        p += n;
    }
}

/* A NUL-terminated name (element or attribute) or other DOM string in
 * Tcl's form.  Finding the end and checking for bytes that need conversion
 * is one pass; names almost never need any. */
template <class Sink>
inline void tcldom_PutName(Sink &out, const char *name) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    size_t n = 0;
    while (p[n] && p[n] < 0xF0) n++;
    if (!p[n]) {
        out.put(name, n);
    } else {
        tcldom_PutTclForm(out, name, n + strlen(name + n));
    }
}

/* =========================================================================
 * The escaper
 *
 * A tcldom_Escaper holds, for one flag set, the table of bytes that stop
 * the copy loop; build it once per walk and call escape() for every text.
 * ========================================================================= */

struct tcldom_Escaper {
    int           flags;
    unsigned char stop[256];

    explicit tcldom_Escaper(int f) : flags(f & SERIALIZE_ESCAPER_MASK) {
        if (flags & SERIALIZE_HTML_ENTITIES) {
            memset(stop, 1, sizeof stop);
            return;
        }
        memset(stop, 0, sizeof stop);
        stop[0] = 1;
        stop[(unsigned char)'&'] = 1;
        stop[(unsigned char)'<'] = 1;
        if (!(flags & SERIALIZE_NO_GT_ESCAPE)) stop[(unsigned char)'>'] = 1;
        if (flags & (SERIALIZE_FOR_ATTR | SERIALIZE_ESCAPE_ALL_QUOT)) stop[(unsigned char)'"'] = 1;
        if (flags & SERIALIZE_FOR_ATTR) stop[(unsigned char)'\n'] = 1;
        if (flags & SERIALIZE_ESCAPE_CR) stop[(unsigned char)'\r'] = 1;
        if (flags & SERIALIZE_ESCAPE_TAB) stop[(unsigned char)'\t'] = 1;
        if (flags & SERIALIZE_ESCAPE_NON_ASCII) {
            for (int b = 0x80; b < 0x100; b++) stop[b] = 1;
        } else {
            for (int b = 0xF0; b <= 0xF4; b++) stop[b] = 1;
        }
    }

    /* The replacement of an ASCII byte under the first table, or null. */
    const char *asciiReplacement(unsigned char c, size_t *n) const {
        switch (c) {
        case '&': *n = 5; return "&amp;";
        case '<': *n = 4; return "&lt;";
        case '>':
            if (flags & SERIALIZE_NO_GT_ESCAPE) return nullptr;
            *n = 4; return "&gt;";
        case '"':
            if (!(flags & (SERIALIZE_FOR_ATTR | SERIALIZE_ESCAPE_ALL_QUOT))) return nullptr;
            *n = 6; return "&quot;";
        case '\n':
            if (!(flags & SERIALIZE_FOR_ATTR)) return nullptr;
            *n = 5; return "&#xA;";
        case '\r':
            if (!(flags & SERIALIZE_ESCAPE_CR)) return nullptr;
            *n = 5; return "&#xD;";
        case '\t':
            if (!(flags & SERIALIZE_ESCAPE_TAB)) return nullptr;
            *n = 5; return "&#x9;";
        default: return nullptr;
        }
    }

    /* Writes len bytes of plain UTF-8 at s escaped, in Tcl's form. */
    template <class Sink>
    void escape(Sink &out, const char *s, size_t len) const {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
        const unsigned char *e = p + len;
        while (p < e) {
            const unsigned char *run = p;
            while (e - p >= 4 && !(stop[p[0]] | stop[p[1]] | stop[p[2]] | stop[p[3]])) p += 4;
            while (p < e && !stop[*p]) p++;
            if (p > run) out.put(reinterpret_cast<const char *>(run), (size_t)(p - run));
            if (p == e) return;
            p = special(out, p, e);
        }
    }

  private:
    /* Handles the character at p (a stop byte); returns the position after
     * what it consumed. */
    template <class Sink>
    const unsigned char *special(Sink &out, const unsigned char *p, const unsigned char *e) const {
        unsigned char c = *p;
        if (flags & SERIALIZE_HTML_ENTITIES) {
            const unsigned char *q = html(out, p, e);
            if (q) return q;
        }
        size_t rn;
        const char *r = c < 0x80 ? asciiReplacement(c, &rn) : nullptr;
        if (r) {
            out.put(r, rn);
            return p + 1;
        }
        if (c == 0) {
            out.put("\xC0\x80", 2);
            return p + 1;
        }
        if (c < 0x80) {
            out.put(reinterpret_cast<const char *>(p), 1);
            return p + 1;
        }
        int cp;
        int n = tcldom_UtfToUniChar(reinterpret_cast<const char *>(p),
                                    reinterpret_cast<const char *>(e), &cp);
        if (cp < 0) {
            /* A byte that starts no well-formed character: copied as is. */
            out.put(reinterpret_cast<const char *>(p), 1);
            return p + 1;
        }
        if (n == 4) {
            if (flags & SERIALIZE_KEEP_NON_BMP) {
                tcldom_PutSurrogatePair(out, cp);
            } else {
                tcldom_PutCharRef(out, cp);
            }
        } else if (flags & SERIALIZE_ESCAPE_NON_ASCII) {
            tcldom_PutCharRef(out, cp);
        } else {
            out.put(reinterpret_cast<const char *>(p), (size_t)n);
        }
        return p + n;
    }

    /* Named references: a two-character reference that starts here wins,
     * then the replacements of the first table, then the character's own
     * name.  Returns null when the character is to be handled as without
     * names. */
    template <class Sink>
    const unsigned char *html(Sink &out, const unsigned char *p, const unsigned char *e) const {
        int cp, next = -1, pair = 0;
        int n = tcldom_UtfToUniChar(reinterpret_cast<const char *>(p),
                                    reinterpret_cast<const char *>(e), &cp);
        if (cp < 0) return nullptr;
        int n2 = 0;
        if (p + n < e) {
            n2 = tcldom_UtfToUniChar(reinterpret_cast<const char *>(p + n),
                                     reinterpret_cast<const char *>(e), &next);
        }
        const char *name = htmlEntityNameFor(cp, next, &pair);
        size_t rn;
        if (!pair && cp < 0x80 && asciiReplacement((unsigned char)cp, &rn)) return nullptr;
        if (!name) return nullptr;
        out.putc('&');
        out.put(name, strlen(name));
        out.putc(';');
        return p + n + (pair ? n2 : 0);
    }
};

/* Writes text (length bytes of plain UTF-8, or up to its first NUL when
 * length is -1) escaped according to flags, appended to the unshared value
 * obj or written to chan; exactly one of the two is set. */
void tcldom_AppendEscaped(Tcl_Obj *obj, Tcl_Channel chan, const char *text, int length, int flags);

/* A growable array in domAlloc memory, for the walks' stacks. */
template <class T>
struct tcldom_ScratchArray {
    T     *items = nullptr;
    size_t size = 0;
    size_t cap = 0;
    tcldom_ScratchArray() = default;
    tcldom_ScratchArray(const tcldom_ScratchArray &) = delete;
    tcldom_ScratchArray &operator=(const tcldom_ScratchArray &) = delete;
    ~tcldom_ScratchArray() { domFree(items); }
    void push(const T &v) {
        if (size == cap) {
            cap = cap ? cap * 2 : 16;
            items = static_cast<T *>(domRealloc(items, cap * sizeof(T)));
        }
        items[size++] = v;
    }
    T &back() { return items[size - 1]; }
    void pop() { size--; }
    bool empty() const { return size == 0; }
    T &operator[](size_t i) { return items[i]; }
};

/* =========================================================================
 * Option helpers shared by the serializers' methods
 * ========================================================================= */

/* Looks up a channel for writing.  On failure sets the error message and
 * returns null: noChannelMsg when the name is no channel, and for a channel
 * not open for writing notWritableMsg, or, when that is null, the text
 * channel "<name>" is not opened for writing. */
Tcl_Channel tcldom_writableChannel(Tcl_Interp *interp, Tcl_Obj *name, const char *noChannelMsg,
                                   const char *notWritableMsg);

/* Reports a failed sink as a Tcl error; TCL_OK when the sink is fine. */
int tcldom_sinkError(Tcl_Interp *interp, const tcldom_ValueSink *value,
                     const tcldom_ChannelSink *chan);

/* Runs write(sink) on the channel (when chan is set; the result is then
 * empty) or on a new value that becomes the result, and reports a failed
 * sink.  write is called with a tcldom_ChannelSink or a tcldom_ValueSink. */
template <class Write>
int tcldom_serializeTo(Tcl_Interp *interp, Tcl_Channel chan, Write write) {
    int rc;
    if (chan) {
        tcldom_ChannelSink out(chan);
        write(out);
        out.flush();
        rc = tcldom_sinkError(interp, nullptr, &out);
        if (rc == TCL_OK) Tcl_ResetResult(interp);
        return rc;
    }
    Tcl_Obj *result = Tcl_NewObj();
    Tcl_IncrRefCount(result);
    tcldom_ValueSink out(result);
    write(out);
    out.finish();
    rc = tcldom_sinkError(interp, &out, nullptr);
    if (rc == TCL_OK) Tcl_SetObjResult(interp, result);
    Tcl_DecrRefCount(result);
    return rc;
}

/* The external identifier of a document type: ' PUBLIC "pub" "sys"',
 * ' SYSTEM "sys"', ' PUBLIC "pub"' for a public identifier alone, or
 * nothing (empty or null identifiers count as absent). */
template <class Sink>
void tcldom_PutExternalId(Sink &out, const char *publicId, const char *systemId) {
    bool pub = publicId && publicId[0], sys = systemId && systemId[0];
    if (pub) {
        out.put(" PUBLIC \"", 9);
        tcldom_PutName(out, publicId);
        out.putc('"');
    } else if (sys) {
        out.put(" SYSTEM", 7);
    }
    if (sys) {
        out.put(" \"", 2);
        tcldom_PutName(out, systemId);
        out.putc('"');
    }
}

#endif /* SYLV_SERIALIZE_H */
