/*
 * serialize_json.cpp --
 *
 *	The JSON writer behind the asJSON method, and the jsonType method.  The
 *	front end of "dom parse -json" is parse_json.cpp.
 *
 *	The writer walks the subtree with an explicit stack of open containers
 *	(no recursion, so any depth works) and streams into the serializers'
 *	sinks (a growing value or a buffered channel), turning the DOM's plain
 *	UTF-8 into Tcl's form as it copies (characters above U+FFFF as
 *	surrogate pairs).
 */

#include "script/serialize.h"
#include "formats/domjson.h"

#include <string_view>

namespace {

/* =========================================================================
 * Writing values
 *
 * The writer is a template over the two sinks of the serializers: a
 * growing Tcl value or a buffered channel.  Everything it hands a sink is
 * in Tcl's form already.
 * ========================================================================= */

/* Bytes the string escaper must look at: control characters, '"', '\',
 * the lead byte of C0 80 (U+0000 in Tcl's form), the lead bytes of
 * characters above U+FFFF (written as surrogate pairs) and ED, which
 * starts the 3-byte form of a surrogate code point. */
struct JsonStops {
    unsigned char v[256];
};
constexpr JsonStops makeJsonStops() {
    JsonStops t{};
    for (int b = 0; b < 0x20; b++) t.v[b] = 1;
    t.v[(unsigned char)'"'] = 1;
    t.v[(unsigned char)'\\'] = 1;
    t.v[0xC0] = 1;
    t.v[0xED] = 1;
    for (int b = 0xF0; b <= 0xF4; b++) t.v[b] = 1;
    return t;
}
constexpr JsonStops jsonStops = makeJsonStops();

/* Writes one JSON string: quotes, the escapes of RFC 8259 for '"', '\' and
 * control characters, U+0000 (held as C0 80 or as a zero byte) as \u0000,
 * a surrogate code point held on its own (a lone "\ud800" of JSON input)
 * as a \uXXXX escape, since its 3-byte form is no UTF-8 that a strict
 * reader takes; everything else unchanged. */
template <class Sink>
void appendEscapedJSON(Sink &out, const char *value, size_t length) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
    const unsigned char *end = p + length;
    out.putc('"');
    while (p < end) {
        const unsigned char *run = p;
        while (p < end && !jsonStops.v[*p]) p++;
        if (p > run) out.put(reinterpret_cast<const char *>(run), (size_t)(p - run));
        if (p == end) break;
        unsigned char c = *p;
        switch (c) {
        case '"': out.put("\\\"", 2); p++; continue;
        case '\\': out.put("\\\\", 2); p++; continue;
        case '\b': out.put("\\b", 2); p++; continue;
        case '\t': out.put("\\t", 2); p++; continue;
        case '\n': out.put("\\n", 2); p++; continue;
        case '\f': out.put("\\f", 2); p++; continue;
        case '\r': out.put("\\r", 2); p++; continue;
        default: break;
        }
        if (c < 0x20) {
            char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.put(u, 6);
            p++;
        } else if (c == 0xC0) {
            if (p + 1 < end && p[1] == 0x80) {
                out.put("\\u0000", 6);
                p += 2;
            } else {
                out.put(reinterpret_cast<const char *>(p), 1);
                p++;
            }
        } else if (c == 0xED) {
            if (p + 2 < end && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80) {
                unsigned cp = 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
                char u[6] = {'\\', 'u', 'd', hex[(cp >> 8) & 0xF], hex[(cp >> 4) & 0xF],
                             hex[cp & 0xF]};
                out.put(u, 6);
                p += 3;
            } else {
                out.put(reinterpret_cast<const char *>(p), 1);
                p++;
            }
        } else {
            int cp;
            int n = tcldom_UtfToUniChar(reinterpret_cast<const char *>(p),
                                        reinterpret_cast<const char *>(end), &cp);
            if (n == 4) tcldom_PutSurrogatePair(out, cp);
            else out.put(reinterpret_cast<const char *>(p), 1);
            p += n;
        }
    }
    out.putc('"');
}

/* A text node as a value (never called inside objects, where text nodes
 * are skipped). */
template <class Sink>
void writeText(Sink &out, domTextNode *t) {
    switch (t->info) {
    case JSON_NULL: out.put("null", 4); break;
    case JSON_TRUE: out.put("true", 4); break;
    case JSON_FALSE: out.put("false", 5); break;
    case JSON_NUMBER:
        if (domIsJSONNumber(domTextValue(t), t->valueLength)) {
            out.put(domTextValue(t), (size_t)t->valueLength);   /* ASCII only */
            break;
        }
        appendEscapedJSON(out, domTextValue(t), (size_t)t->valueLength);
        break;
    default:
        appendEscapedJSON(out, domTextValue(t), (size_t)t->valueLength);
        break;
    }
}

enum Context { CTX_TOP = 0, CTX_ARRAY = 1, CTX_OBJECT = 2 };

/* One open container: its element, the next child to look at, and how
 * many members are written. */
struct Frame {
    domNode *element;
    domNode *next;
    int      level;
    int      count;
    char     close;     /* ']' or '}' */
};

inline bool isRelevant(domNode *n) {
    return n->nodeType == ELEMENT_NODE || n->nodeType == TEXT_NODE;
}

inline bool named(domNode *n, const char *name) { return strcmp(n->nodeName, name) == 0; }

template <class Sink>
struct Writer {
    Sink  &out;
    int    indent;   /* -1: none */
    int    tabs;
    Frame *stack = nullptr;
    int    depth = 0;
    int    cap = 0;

    Writer(Sink &o, int ind, int t) : out(o), indent(ind), tabs(t) {}
    ~Writer() { domFree(stack); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void newline(int level) {
        if (indent < 0) return;
        out.putc('\n');
        if (tabs) {
            for (int i = 0; i < level; i++) out.putc('\t');
        } else {
            for (int i = 0, n = level * indent; i < n; i++) out.putc(' ');
        }
    }
    void open(domNode *element, char kind, int level) {
        out.putc(kind);
        if (depth == cap) {
            cap = cap ? cap * 2 : 32;
            stack = static_cast<Frame *>(domRealloc(stack, sizeof(Frame) * cap));
        }
        stack[depth++] = Frame{element, element->firstChild, level, 0, kind == '[' ? ']' : '}'};
    }

    /* The value of an element: an object or array (opened here, its
     * members written by run()), one text value, or an empty value. */
    void writeValue(domNode *element, int ctx, int level) {
        if (element->info == JSON_OBJECT) {
            open(element, '{', level);
            return;
        }
        if (element->info == JSON_ARRAY) {
            open(element, '[', level);
            return;
        }
        domNode *first = element->firstChild;
        while (first && !isRelevant(first)) first = first->nextSibling;
        if (!first) {
            if (ctx == CTX_OBJECT) out.put("\"\"", 2);
            else if (named(element, "arraycontainer")) out.put("[]", 2);
            else out.put("{}", 2);
            return;
        }
        if (first->nodeType == TEXT_NODE) {
            domNode *other = first->nextSibling;
            while (other && !isRelevant(other)) other = other->nextSibling;
            if (other) open(element, '[', level);
            else writeText(out, coerceToTextNode(first));
            return;
        }
        if (ctx != CTX_ARRAY || named(first, "arraycontainer")) open(element, '{', level);
        else open(element, '[', level);
    }

    /* Writes the members of the open containers until all are closed. */
    void run() {
        while (depth > 0 && !out.failed()) {
            Frame &f = stack[depth - 1];
            bool inObject = f.close == '}';
            domNode *c = f.next;
            while (c && !(c->nodeType == ELEMENT_NODE || (!inObject && c->nodeType == TEXT_NODE)))
                c = c->nextSibling;
            if (!c) {
                if (f.count > 0) newline(f.level);
                out.putc(f.close);
                depth--;
                continue;
            }
            f.next = c->nextSibling;
            if (f.count++ > 0) out.putc(',');
            int level = f.level + 1;
            newline(level);
            /* writeValue may grow the stack: f is not used after it. */
            if (c->nodeType == TEXT_NODE) {
                writeText(out, coerceToTextNode(c));
            } else if (inObject) {
                appendEscapedJSON(out, c->nodeName, strlen(c->nodeName));
                if (indent < 0) out.putc(':');
                else out.put(": ", 2);
                writeValue(c, CTX_OBJECT, level);
            } else {
                writeValue(c, CTX_ARRAY, level);
            }
        }
    }
};

/* Writes the element node as a top-level JSON value. */
template <class Sink>
void treeAsJSON(Sink &out, domNode *node, int indent, int tabs) {
    Writer<Sink> w(out, indent, tabs);
    w.writeValue(node, CTX_TOP, 0);
    w.run();
}

} // namespace

/* =========================================================================
 * Methods
 * ========================================================================= */

/* $node asJSON ?-channel channelId? ?-indent none|tabs|0..8?
 * Writes the subtree as JSON to the result or to the channel. */
TCLDOM_METHOD(tcldom_m_asJSON) {
    Tcl_Interp *interp = ctx->interp;
    static const char *const asJSONOptions[] = {"-channel", "-indent", nullptr};
    enum { O_CHANNEL, O_INDENT };

    if (objc > 6) return tcldom_wrongArgs(interp, objv, "?-channel <channelId>? ?-indent <none,0..8>?");
    domNode *node = ctx->node;
    if (node->nodeType != ELEMENT_NODE) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("Not an element node.\n", -1));
        return TCL_ERROR;
    }
    int indent = -1, tabs = 0;
    Tcl_Channel chan = nullptr;
    for (int i = 2; i < objc; i += 2) {
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[i], asJSONOptions, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
        if (idx == O_CHANNEL) {
            int mode;
            if (i + 1 >= objc ||
                !(chan = Tcl_GetChannel(interp, Tcl_GetString(objv[i + 1]), &mode))) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("-channel must have a channeldID as argument", -1));
                return TCL_ERROR;
            }
            if (!(mode & TCL_WRITABLE)) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("channel \"%s\" wasn't opened for writing",
                                                       Tcl_GetString(objv[i + 1])));
                return TCL_ERROR;
            }
        } else {
            if (i + 1 >= objc) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-indent must have an argument (0..8 or 'no'/'none')", -1));
                return TCL_ERROR;
            }
            std::string_view v(Tcl_GetString(objv[i + 1]));
            int n;
            if (v == "none" || v == "no") {
                indent = -1;
                tabs = 0;
            } else if (v == "tabs") {
                indent = 1;
                tabs = 1;
            } else if (Tcl_GetIntFromObj(nullptr, objv[i + 1], &n) == TCL_OK && n <= 8) {
                indent = n < 0 ? -1 : n;
                tabs = 0;
            } else {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "indent must be an integer (0..8) or 'no'/'none'", -1));
                return TCL_ERROR;
            }
        }
    }

    if (chan) {
        tcldom_ChannelSink out(chan);
        treeAsJSON(out, node, indent, tabs);
        out.flush();
        return tcldom_sinkError(interp, nullptr, &out);
    }
    Tcl_Obj *result = Tcl_NewObj();
    Tcl_IncrRefCount(result);
    tcldom_ValueSink out(result);
    treeAsJSON(out, node, indent, tabs);
    out.finish();
    int rc = tcldom_sinkError(interp, &out, nullptr);
    if (rc == TCL_OK) Tcl_SetObjResult(interp, result);
    Tcl_DecrRefCount(result);
    return rc;
}

/* $node jsonType ?jsonType?
 * Returns the JSON type name of an element or text node, or sets it and
 * returns its number. */
TCLDOM_METHOD(tcldom_m_jsonType) {
    Tcl_Interp *interp = ctx->interp;
    domNode *node = ctx->node;
    if (node->nodeType != ELEMENT_NODE && node->nodeType != TEXT_NODE) {
        Tcl_SetObjResult(interp,
                         Tcl_NewStringObj("Only element and text nodes may have a JSON type.", -1));
        return TCL_ERROR;
    }
    if (objc < 3) {
        int t = node->info;
        Tcl_SetObjResult(interp, Tcl_NewStringObj(t <= JSON_NUMBER ? domJSONTypeNames[t] : "NONE", -1));
        return TCL_OK;
    }
    int t;
    if (Tcl_GetIndexFromObj(interp, objv[2], domJSONTypeNames, "jsonType", 0, &t) != TCL_OK)
        return TCL_ERROR;
    if (node->nodeType == ELEMENT_NODE) {
        if (t > JSON_OBJECT) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "For an element node the jsonType argument must be one out of this list: "
                "ARRAY OBJECT NONE.", -1));
            return TCL_ERROR;
        }
    } else if (t == JSON_ARRAY || t == JSON_OBJECT) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            "For a text node the jsonType argument must be one out of this list: "
            "TRUE FALSE NULL NUMBER STRING NONE", -1));
        return TCL_ERROR;
    }
    node->info = (unsigned char)t;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(t));
    return TCL_OK;
}
