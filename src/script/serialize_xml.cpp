/*
 * serialize_xml.cpp --
 *
 *	The XML and canonical XML serializers (the methods asXML and
 *	asCanonicalXML of documents and nodes), the character escaper shared by
 *	every markup serializer, and the HTML5 named character references the
 *	escaper uses for -htmlEntities.
 *
 *	Both walks are iterative (they climb back through parentNode and keep
 *	at most a byte per open element), so the depth of a tree is bounded
 *	only by memory.  They are templates over the sink: the result value or
 *	a channel.
 */

#include "script/serialize.h"

#include <algorithm>
#include <cerrno>

/* =========================================================================
 * Sinks: choosing, finishing, reporting
 * ========================================================================= */

bool tcldom_channelRunsScripts(Tcl_Channel chan) {
    for (Tcl_Channel c = Tcl_GetTopChannel(chan); c; c = Tcl_GetStackedChannel(c)) {
        const Tcl_ChannelType *type = Tcl_GetChannelType(c);
        if (!type || !type->typeName || strncmp(type->typeName, "tclr", 4) == 0) return true;
    }
    return false;
}

Tcl_Channel tcldom_writableChannel(Tcl_Interp *interp, Tcl_Obj *name, const char *noChannelMsg,
                                   const char *notWritableMsg) {
    int mode;
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(name), &mode);
    if (!chan) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(noChannelMsg, -1));
        return nullptr;
    }
    if (!(mode & TCL_WRITABLE)) {
        if (notWritableMsg) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(notWritableMsg, -1));
        } else {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("channel \"%s\" is not opened for writing",
                                                   Tcl_GetString(name)));
        }
        return nullptr;
    }
    return chan;
}

int tcldom_sinkError(Tcl_Interp *interp, const tcldom_ValueSink *value,
                     const tcldom_ChannelSink *chan) {
    if (value && value->failed()) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            "serialized result exceeds the maximum size of a Tcl value or available memory", -1));
        return TCL_ERROR;
    }
    if (chan && chan->failed()) {
        if (chan->failure == 3) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "serialized output exceeds the available memory", -1));
        } else {
            Tcl_SetErrno(chan->errorCode);
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing \"%s\": %s",
                                                   Tcl_GetChannelName(chan->chan),
                                                   Tcl_PosixError(interp)));
        }
        return TCL_ERROR;
    }
    return TCL_OK;
}

void tcldom_AppendEscaped(Tcl_Obj *obj, Tcl_Channel chan, const char *text, int length, int flags) {
    size_t len = length < 0 ? strlen(text) : (size_t)length;
    tcldom_Escaper esc(flags);
    if (obj) {
        tcldom_ValueSink out(obj);
        esc.escape(out, text, len);
        out.finish();
    } else if (chan) {
        tcldom_ChannelSink out(chan);
        esc.escape(out, text, len);
    }
}

/* =========================================================================
 * Shared pieces of the walks
 * ========================================================================= */

static inline bool isMarkupNode(const domNode *node) {
    return node->nodeType == ELEMENT_NODE || node->nodeType == COMMENT_NODE ||
           node->nodeType == PROCESSING_INSTRUCTION_NODE;
}

/* A growable array in domAlloc memory, for the walks' stacks. */
template <class T>
struct ScratchArray {
    T     *items = nullptr;
    size_t size = 0;
    size_t cap = 0;
    ScratchArray() = default;
    ScratchArray(const ScratchArray &) = delete;
    ScratchArray &operator=(const ScratchArray &) = delete;
    ~ScratchArray() { domFree(items); }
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

/* Writes "]]>"-free CDATA content: every "]]>" inside the text is split
 * into "]]" + "]]><![CDATA[" + ">", so that the result parses back to the
 * same characters. */
template <class Sink>
static void putCDataContent(Sink &out, const char *s, size_t len) {
    size_t start = 0;
    for (size_t i = 0; i + 2 < len; i++) {
        if (s[i] == ']' && s[i + 1] == ']' && s[i + 2] == '>') {
            tcldom_PutTclForm(out, s + start, i + 2 - start);
            out.put("]]><![CDATA[", 12);
            start = i + 2;   /* the ">" starts the next section */
            i += 1;
        }
    }
    tcldom_PutTclForm(out, s + start, len - start);
}

/* =========================================================================
 * asXML
 * ========================================================================= */

namespace {

struct XmlSettings {
    int      indent;        /* -1: no indentation, no line breaks; else 0..8 */
    int      indentAttrs;   /* -1: attributes on the start tag line; else 0..8 */
    int      flags;
    Tcl_Obj *encString;     /* or null */
};

template <class Sink>
class XmlWriter {
  public:
    XmlWriter(Sink &out, const XmlSettings &settings, domDocument *doc)
        : out(out), set(settings), flags(settings.flags),
          textEsc(settings.flags), attrEsc(settings.flags | SERIALIZE_FOR_ATTR), doc(doc),
          cdataTable(doc && doc->docInfo ? doc->docInfo->cdataSectionElements : nullptr) {}

    /* Writes node (an element, text, CDATA, comment or PI node) or, when
     * isDocument, the whole document whose root node is node.  The root
     * node reached through a node handle writes the document's content
     * too (its children are the top-level nodes, which have no parent to
     * climb back to). */
    void write(domNode *node, bool isDocument) {
        if (flags & SERIALIZE_XML_DECLARATION) {
            flags &= ~SERIALIZE_XML_DECLARATION;
            declaration(isDocument);
        }
        if (!isDocument && node != node->ownerDocument->rootNode) {
            tree(node);
            return;
        }
        if (isDocument && (flags & SERIALIZE_DOCTYPE_DECLARATION)) doctype();
        for (domNode *child = node->firstChild; child && !out.failed(); child = child->nextSibling) {
            tree(child);
        }
    }

  private:
    /* Per open element, one byte: its text children are written as CDATA
     * sections; an element, comment or PI child was seen. */
    enum : unsigned char { CDATA_CHILDREN = 1, MARKUP_CHILD = 2 };

    Sink                      &out;
    const XmlSettings         &set;
    int                        flags;
    tcldom_Escaper             textEsc;
    tcldom_Escaper             attrEsc;
    domDocument               *doc;
    Tcl_HashTable             *cdataTable;
    ScratchArray<unsigned char> open;

    void newline() {
        if (set.indent != -1) out.putc('\n');
    }

    /* level units of indentation: tabs, or indent spaces each. */
    void indentation(size_t level) {
        char fill = ' ';
        size_t n = level * (size_t)set.indent;
        if (flags & SERIALIZE_INDENT_WITH_TAB) {
            fill = '\t';
            n = level;
        }
        while (n > 0) {
            size_t chunk = n < 4096 ? n : 4096;
            char *w = out.room(chunk);
            if (!w) return;
            memset(w, fill, chunk);
            out.advance(chunk);
            n -= chunk;
        }
    }

    void declaration(bool isDocument) {
        out.put("<?xml version=\"1.0\"", 19);
        if (set.encString) {
            int len;
            const char *s = Tcl_GetStringFromObj(set.encString, &len);
            out.put(" encoding=\"", 11);
            out.put(s, (size_t)len);
            out.putc('"');
        } else if (isDocument && doc->docInfo && doc->docInfo->encoding) {
            out.put(" encoding=\"", 11);
            tcldom_PutName(out, doc->docInfo->encoding);
            out.putc('"');
        }
        out.put("?>\n", 3);
    }

    void doctype() {
        domNode *de = doc->documentElement;
        /* Only an element names the document type; a document whose first
         * top-level node is a comment or PI has none. */
        if (!de || de->nodeType != ELEMENT_NODE) return;
        out.put("<!DOCTYPE ", 10);
        tcldom_PutName(out, de->nodeName);
        domDocInfo *info = doc->docInfo;
        if (info && info->systemId && info->systemId[0]) {
            if (info->publicId && info->publicId[0]) {
                out.put(" PUBLIC \"", 9);
                tcldom_PutName(out, info->publicId);
                out.put("\" \"", 3);
            } else {
                out.put(" SYSTEM \"", 9);
            }
            tcldom_PutName(out, info->systemId);
            out.putc('"');
            if (info->internalSubset) {
                out.put(" [", 2);
                tcldom_PutName(out, info->internalSubset);
                out.putc(']');
            }
        }
        out.put(">\n", 2);
    }

    /* Whether the text children of element are written as CDATA sections. */
    bool isCDataElement(domNode *element) {
        if (!cdataTable) return false;
        if (element->namespaceIndex == 0) {
            return Tcl_FindHashEntry(cdataTable, element->nodeName) != nullptr;
        }
        domNS *ns = domGetNamespaceByIndex(element->ownerDocument, element->namespaceIndex);
        if (!ns) return Tcl_FindHashEntry(cdataTable, element->nodeName) != nullptr;
        const char *local = strchr(element->nodeName, ':');
        local = local ? local + 1 : element->nodeName;
        Tcl_DString key;
        Tcl_DStringInit(&key);
        Tcl_DStringAppend(&key, ns->uri, -1);
        Tcl_DStringAppend(&key, ":", 1);
        Tcl_DStringAppend(&key, local, -1);
        bool found = Tcl_FindHashEntry(cdataTable, Tcl_DStringValue(&key)) != nullptr;
        Tcl_DStringFree(&key);
        return found;
    }

    /* Text, CDATA, comment or PI node. */
    void leaf(domNode *node, size_t level, bool doIndent, bool cdataChild) {
        switch (node->nodeType) {
        case TEXT_NODE: {
            domTextNode *t = coerceToTextNode(node);
            if (cdataChild) {
                out.put("<![CDATA[", 9);
                putCDataContent(out, t->nodeValue, (size_t)t->valueLength);
                out.put("]]>", 3);
            } else if (t->nodeFlags & DISABLE_OUTPUT_ESCAPING) {
                tcldom_PutTclForm(out, t->nodeValue, (size_t)t->valueLength);
            } else {
                textEsc.escape(out, t->nodeValue, (size_t)t->valueLength);
            }
            return;
        }
        case CDATA_SECTION_NODE: {
            domTextNode *t = coerceToTextNode(node);
            out.put("<![CDATA[", 9);
            putCDataContent(out, t->nodeValue, (size_t)t->valueLength);
            out.put("]]>", 3);
            return;
        }
        case COMMENT_NODE: {
            domTextNode *t = coerceToTextNode(node);
            if (set.indent != -1 && doIndent) indentation(level);
            out.put("<!--", 4);
            tcldom_PutTclForm(out, t->nodeValue, (size_t)t->valueLength);
            out.put("-->", 3);
            newline();
            return;
        }
        case PROCESSING_INSTRUCTION_NODE: {
            domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(node);
            if (set.indent != -1 && doIndent) indentation(level);
            out.put("<?", 2);
            tcldom_PutTclForm(out, pi->targetValue, (size_t)pi->targetLength);
            out.putc(' ');
            tcldom_PutTclForm(out, pi->dataValue, (size_t)pi->dataLength);
            out.put("?>", 2);
            newline();
            return;
        }
        default:
            return;
        }
    }

    /* "<name" and the attributes. */
    void startTag(domNode *element, size_t level, bool doIndent) {
        bool indented = set.indent != -1 && doIndent;
        if (indented) indentation(level);
        out.putc('<');
        tcldom_PutName(out, element->nodeName);
        for (domAttrNode *attr = element->firstAttr; attr; attr = attr->nextSibling) {
            if (set.indentAttrs == -1) {
                out.putc(' ');
            } else {
                out.putc('\n');
                if (indented) {
                    indentation(level);
                    if (flags & SERIALIZE_INDENT_ATTR_WITH_TAB) {
                        out.putc('\t');
                    } else {
                        for (int i = 0; i < set.indentAttrs; i++) out.putc(' ');
                    }
                }
            }
            tcldom_PutName(out, attr->nodeName);
            out.put("=\"", 2);
            attrEsc.escape(out, attr->nodeValue, (size_t)attr->valueLength);
            out.putc('"');
        }
    }

    void endTag(domNode *element) {
        out.put("</", 2);
        tcldom_PutName(out, element->nodeName);
        out.putc('>');
    }

    /* Writes the subtree of top, which sits at nesting level 0.  The walk
     * climbs back through parentNode (every node below top has its element
     * there) and keeps one byte per open element. */
    void tree(domNode *top) {
        domNode *node = top;
        size_t level = 0;
        bool doIndent = true;
        bool cdataChild = false;
        for (;;) {
            if (out.failed()) return;
            if (node->nodeType == ELEMENT_NODE) {
                startTag(node, level, doIndent);
                if (node->firstChild) {
                    out.putc('>');
                    if (isMarkupNode(node->firstChild)) newline();
                    unsigned char state = isCDataElement(node) ? CDATA_CHILDREN : 0;
                    open.push(state);
                    cdataChild = state & CDATA_CHILDREN;
                    node = node->firstChild;
                    level++;
                    doIndent = true;
                    continue;
                }
                if (flags & SERIALIZE_NO_EMPTY_ELEMENT_TAG) {
                    out.put("></", 3);
                    tcldom_PutName(out, node->nodeName);
                    out.putc('>');
                } else {
                    out.put("/>", 2);
                }
                newline();
            } else {
                leaf(node, level, doIndent, cdataChild);
            }
            /* Move on: to the next sibling, or close elements upwards. */
            for (;;) {
                if (open.empty()) return;
                unsigned char &state = open.back();
                bool markup = isMarkupNode(node);
                if (markup) state |= MARKUP_CHILD;
                if (node->nextSibling) {
                    doIndent = markup;
                    cdataChild = state & CDATA_CHILDREN;
                    node = node->nextSibling;
                    break;
                }
                domNode *element = node->parentNode;
                level--;
                if ((state & MARKUP_CHILD) && set.indent != -1) {
                    indentation(level);
                    endTag(element);
                    out.putc('\n');
                } else {
                    endTag(element);
                    newline();
                }
                node = element;
                open.pop();
            }
        }
    }
};

const char *const asXMLOptions[] = {
    "-indent", "-channel", "-escapeNonASCII", "-doctypeDeclaration", "-xmlDeclaration",
    "-encString", "-escapeAllQuot", "-indentAttrs", "-nogtescape", "-noEmptyElementTag",
    "-escapeCR", "-escapeTab", nullptr
};
enum AsXMLOption {
    O_INDENT, O_CHANNEL, O_ESCAPENONASCII, O_DOCTYPEDECL, O_XMLDECL, O_ENCSTRING,
    O_ESCAPEALLQUOT, O_INDENTATTRS, O_NOGTESCAPE, O_NOEMPTYELEMENTTAG, O_ESCAPECR, O_ESCAPETAB
};

/* Reads an -indent or -indentAttrs value: returns 0 for an integer (in
 * *value), 1 for "none"/"no", 2 for "tabs", -1 for anything else. */
int indentWord(Tcl_Obj *obj, int *value) {
    const char *s = Tcl_GetString(obj);
    if (strcmp(s, "none") == 0 || strcmp(s, "no") == 0) return 1;
    if (strcmp(s, "tabs") == 0) return 2;
    if (Tcl_GetIntFromObj(nullptr, obj, value) == TCL_OK) return 0;
    return -1;
}

/* Parses the options of asXML from objv[2] on. */
int parseAsXMLOptions(Tcl_Interp *interp, bool isDoc, int objc, Tcl_Obj *const objv[],
                      XmlSettings *set, Tcl_Channel *chan) {
    set->indent = 4;
    set->indentAttrs = -1;
    set->flags = 0;
    set->encString = nullptr;
    *chan = nullptr;
    for (int i = 2; i < objc; i++) {
        int opt;
        if (Tcl_GetIndexFromObj(interp, objv[i], asXMLOptions, "option", 0, &opt) != TCL_OK) {
            return TCL_ERROR;
        }
        bool hasValue = i + 1 < objc;
        int b, v;
        switch ((AsXMLOption)opt) {
        case O_INDENT:
            if (!hasValue) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-indent must have an argument (0..8 or 'no'/'none'/'tabs')", -1));
                return TCL_ERROR;
            }
            switch (indentWord(objv[++i], &v)) {
            case 0: set->indent = v > 8 ? 8 : (v < -1 ? -1 : v); break;
            case 1: set->indent = -1; break;
            case 2: set->flags |= SERIALIZE_INDENT_WITH_TAB; break;
            default:
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "indent must be an integer (0..8) or 'no'/'none'/'tabs'", -1));
                return TCL_ERROR;
            }
            break;
        case O_INDENTATTRS:
            if (!hasValue) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-indentAttrs must have an argument (0..8 or 'no'/'none'/'tabs')", -1));
                return TCL_ERROR;
            }
            switch (indentWord(objv[++i], &v)) {
            case 0: set->indentAttrs = v > 8 ? 8 : (v < 0 ? 0 : v); break;
            case 1: set->indentAttrs = 0; break;
            case 2:
                /* Tabs imply attributes on their own lines. */
                set->flags |= SERIALIZE_INDENT_ATTR_WITH_TAB;
                if (set->indentAttrs < 0) set->indentAttrs = 0;
                break;
            default:
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "indentAttrs must be an integer (0..8) or 'no'/'none'/'tabs'", -1));
                return TCL_ERROR;
            }
            break;
        case O_CHANNEL:
            if (!hasValue) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-channel must have a channeldID as argument", -1));
                return TCL_ERROR;
            }
            *chan = tcldom_writableChannel(interp, objv[++i],
                                           "-channel must have a channeldID as argument", nullptr);
            if (!*chan) return TCL_ERROR;
            break;
        case O_DOCTYPEDECL:
            if (!isDoc) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-doctypeDeclaration as flag to the method 'asXML' is only allowed for "
                    "domDocCmds", -1));
                return TCL_ERROR;
            }
            if (!hasValue) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-doctypeDeclaration must have a boolean value as argument", -1));
                return TCL_ERROR;
            }
            if (Tcl_GetBooleanFromObj(interp, objv[++i], &b) != TCL_OK) return TCL_ERROR;
            if (b) set->flags |= SERIALIZE_DOCTYPE_DECLARATION;
            else set->flags &= ~SERIALIZE_DOCTYPE_DECLARATION;
            break;
        case O_XMLDECL:
            if (!hasValue) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-xmlDeclaration must have a boolean value as argument", -1));
                return TCL_ERROR;
            }
            if (Tcl_GetBooleanFromObj(interp, objv[++i], &b) != TCL_OK) return TCL_ERROR;
            if (b) set->flags |= SERIALIZE_XML_DECLARATION;
            else set->flags &= ~SERIALIZE_XML_DECLARATION;
            break;
        case O_ENCSTRING:
            if (!hasValue) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "-encString must have a string as argument", -1));
                return TCL_ERROR;
            }
            set->encString = objv[++i];
            break;
        case O_ESCAPENONASCII: set->flags |= SERIALIZE_ESCAPE_NON_ASCII; break;
        case O_ESCAPEALLQUOT: set->flags |= SERIALIZE_ESCAPE_ALL_QUOT; break;
        case O_NOGTESCAPE: set->flags |= SERIALIZE_NO_GT_ESCAPE; break;
        case O_NOEMPTYELEMENTTAG: set->flags |= SERIALIZE_NO_EMPTY_ELEMENT_TAG; break;
        case O_ESCAPECR: set->flags |= SERIALIZE_ESCAPE_CR; break;
        case O_ESCAPETAB: set->flags |= SERIALIZE_ESCAPE_TAB; break;
        }
    }
    return TCL_OK;
}

} // namespace

/* Serializes a document or a node as XML.
 *   <doc|node> asXML ?-indent none|no|tabs|N? ?-channel chan? ?-escapeNonASCII?
 *       ?-doctypeDeclaration bool? ?-xmlDeclaration bool? ?-encString s?
 *       ?-escapeAllQuot? ?-indentAttrs none|no|tabs|N? ?-nogtescape?
 *       ?-noEmptyElementTag? ?-escapeCR? ?-escapeTab? */
TCLDOM_METHOD(tcldom_m_asXML) {
    Tcl_Interp *interp = ctx->interp;
    XmlSettings set;
    Tcl_Channel chan;
    if (parseAsXMLOptions(interp, ctx->isDoc != 0, objc, objv, &set, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    if (set.encString) Tcl_IncrRefCount(set.encString);
    int rc;
    if (chan) {
        tcldom_ChannelSink out(chan);
        {
            XmlWriter<tcldom_ChannelSink> w(out, set, ctx->doc);
            w.write(ctx->node, ctx->isDoc != 0);
        }
        out.flush();
        rc = tcldom_sinkError(interp, nullptr, &out);
        if (rc == TCL_OK) Tcl_ResetResult(interp);
    } else {
        Tcl_Obj *result = Tcl_NewObj();
        Tcl_IncrRefCount(result);
        tcldom_ValueSink out(result);
        {
            XmlWriter<tcldom_ValueSink> w(out, set, ctx->doc);
            w.write(ctx->node, ctx->isDoc != 0);
        }
        out.finish();
        rc = tcldom_sinkError(interp, &out, nullptr);
        if (rc == TCL_OK) Tcl_SetObjResult(interp, result);
        Tcl_DecrRefCount(result);
    }
    if (set.encString) Tcl_DecrRefCount(set.encString);
    return rc;
}

/* =========================================================================
 * Canonical XML
 *
 * Canonical XML 1.0 (with or without comments): no declarations,
 * attributes sorted, namespace declarations only where they change the
 * binding in effect, empty elements as start and end tag, CDATA sections
 * as escaped text, every character as itself.  A subtree is judged
 * against an empty context: its top element declares every namespace in
 * scope there and carries the xml:* attributes it inherits.
 * ========================================================================= */

namespace {

/* One attribute or namespace declaration of the element being written. */
struct CanonAttr {
    const char *name;     /* as written */
    const char *value;
    int         valueLength;
    bool        isNS;
    const char *key1;     /* declarations: the prefix; attributes: the namespace URI */
    const char *key2;     /* attributes: the local name */
};

bool canonLess(const CanonAttr &a, const CanonAttr &b) {
    if (a.isNS != b.isNS) return a.isNS;
    int c = strcmp(a.key1, b.key1);
    if (c != 0 || a.isNS) return c < 0;
    return strcmp(a.key2, b.key2) < 0;
}

/* A namespace binding in effect in the output. */
struct Binding {
    const char *prefix;
    const char *uri;
    size_t      depth;
};

const char *declaredPrefix(const domAttrNode *attr) {
    const char *n = attr->nodeName;
    if (strncmp(n, "xmlns:", 6) == 0) return n + 6;
    return "";
}

template <class Sink>
class CanonWriter {
  public:
    CanonWriter(Sink &out, bool comments)
        : out(out), comments(comments),
          textEsc(SERIALIZE_ESCAPE_CR | SERIALIZE_KEEP_NON_BMP),
          attrEsc(SERIALIZE_FOR_ATTR | SERIALIZE_NO_GT_ESCAPE | SERIALIZE_ESCAPE_CR |
                  SERIALIZE_ESCAPE_TAB | SERIALIZE_KEEP_NON_BMP) {}

    /* Writes the subtree of node; the root node (of a document, or reached
     * through a node handle) writes the document's top-level nodes. */
    void write(domNode *node) {
        if (node == node->ownerDocument->rootNode) writeDocument(node->ownerDocument);
        else tree(node);
    }

  private:
    void writeDocument(domDocument *doc) {
        bool written = false;
        for (domNode *child = doc->rootNode->firstChild; child && !out.failed();
             child = child->nextSibling) {
            if (!writes(child)) continue;
            if (written) out.putc('\n');
            tree(child);
            written = true;
        }
    }

    /* Writes the subtree of top (not a root node); climbs back through
     * parentNode. */
    void tree(domNode *top) {
        domNode *node = top;
        depth = 0;
        for (;;) {
            if (out.failed()) return;
            if (node->nodeType == ELEMENT_NODE) {
                startTag(node, node == top);
                if (node->firstChild) {
                    depth++;
                    node = node->firstChild;
                    continue;
                }
                endTag(node);
            } else {
                leaf(node);
            }
            for (;;) {
                if (depth == 0) return;
                if (node->nextSibling) {
                    node = node->nextSibling;
                    break;
                }
                node = node->parentNode;
                depth--;
                endTag(node);
            }
        }
    }

    Sink                    &out;
    bool                     comments;
    tcldom_Escaper           textEsc;
    tcldom_Escaper           attrEsc;
    size_t                   depth = 0;  /* open elements */
    ScratchArray<Binding>    bindings;   /* namespace bindings in effect */
    ScratchArray<CanonAttr>  attrs;      /* the element being written */

    bool writes(domNode *node) const {
        switch (node->nodeType) {
        case ELEMENT_NODE: case TEXT_NODE: case CDATA_SECTION_NODE:
        case PROCESSING_INSTRUCTION_NODE:
            return true;
        case COMMENT_NODE:
            return comments;
        default:
            return false;
        }
    }

    /* The binding of prefix in effect in the output, or null. */
    const Binding *lookup(const char *prefix) {
        for (size_t i = bindings.size; i > 0; i--) {
            if (strcmp(bindings[i - 1].prefix, prefix) == 0) return &bindings[i - 1];
        }
        return nullptr;
    }

    /* Whether the declaration prefix -> uri changes nothing in effect. */
    bool superfluous(const char *prefix, const char *uri) {
        const Binding *b = lookup(prefix);
        if (b) return strcmp(b->uri, uri) == 0;
        if (strcmp(prefix, "xml") == 0) return strcmp(uri, XML_NAMESPACE) == 0;
        return uri[0] == 0;
    }

    void addDeclaration(domAttrNode *attr, const char *prefix) {
        CanonAttr a = {attr->nodeName, attr->nodeValue, attr->valueLength, true, prefix, ""};
        attrs.push(a);
        Binding b = {prefix, attr->nodeValue, depth};
        bindings.push(b);
    }

    void addAttribute(domAttrNode *attr, domDocument *doc) {
        const char *uri = "";
        const char *local = attr->nodeName;
        if (attr->namespaceIndex) {
            domNS *ns = domGetNamespaceByIndex(doc, attr->namespaceIndex);
            if (ns) {
                uri = ns->uri;
                const char *colon = strchr(attr->nodeName, ':');
                if (colon) local = colon + 1;
            }
        }
        CanonAttr a = {attr->nodeName, attr->nodeValue, attr->valueLength, false, uri, local};
        attrs.push(a);
    }

    static bool isXmlAttribute(const domAttrNode *attr) {
        return !(attr->nodeFlags & IS_NS_DECLARATION) && strncmp(attr->nodeName, "xml:", 4) == 0;
    }

    bool hasAttrNamed(const char *name) {
        for (size_t i = 0; i < attrs.size; i++) {
            if (!attrs[i].isNS && strcmp(attrs[i].name, name) == 0) return true;
        }
        return false;
    }

    /* The top element of a subtree: every binding in scope in the tree
     * (nearest declaration first) is declared here, unless it is the
     * implicit xml binding or an undeclared default; xml:* attributes of
     * ancestors are carried over unless the element has its own. */
    void collectApex(domNode *element) {
        domDocument *doc = element->ownerDocument;
        for (domNode *el = element; el; el = el->parentNode) {
            for (domAttrNode *attr = el->firstAttr; attr; attr = attr->nextSibling) {
                if (attr->nodeFlags & IS_NS_DECLARATION) {
                    const char *prefix = declaredPrefix(attr);
                    bool seen = false;
                    for (size_t i = 0; i < bindings.size; i++) {
                        if (strcmp(bindings[i].prefix, prefix) == 0) { seen = true; break; }
                    }
                    if (seen) continue;
                    if (superfluous(prefix, attr->nodeValue)) {
                        /* Remember the prefix as settled so that farther
                         * declarations of it are not taken. */
                        Binding b = {prefix, attr->nodeValue, depth};
                        bindings.push(b);
                        continue;
                    }
                    addDeclaration(attr, prefix);
                } else if (el == element) {
                    addAttribute(attr, doc);
                } else if (isXmlAttribute(attr) && !hasAttrNamed(attr->nodeName)) {
                    addAttribute(attr, doc);
                }
            }
        }
    }

    void startTag(domNode *element, bool apex) {
        attrs.size = 0;
        if (apex) {
            collectApex(element);
        } else {
            domDocument *doc = element->ownerDocument;
            for (domAttrNode *attr = element->firstAttr; attr; attr = attr->nextSibling) {
                if (attr->nodeFlags & IS_NS_DECLARATION) {
                    const char *prefix = declaredPrefix(attr);
                    if (!superfluous(prefix, attr->nodeValue)) addDeclaration(attr, prefix);
                } else {
                    addAttribute(attr, doc);
                }
            }
        }
        if (attrs.size > 1) std::sort(attrs.items, attrs.items + attrs.size, canonLess);
        out.putc('<');
        tcldom_PutName(out, element->nodeName);
        for (size_t i = 0; i < attrs.size; i++) {
            out.putc(' ');
            tcldom_PutName(out, attrs[i].name);
            out.put("=\"", 2);
            attrEsc.escape(out, attrs[i].value, (size_t)attrs[i].valueLength);
            out.putc('"');
        }
        out.putc('>');
    }

    void endTag(domNode *element) {
        /* Bindings made by this element (at depth depth) end here. */
        while (!bindings.empty() && bindings.back().depth >= depth) bindings.pop();
        out.put("</", 2);
        tcldom_PutName(out, element->nodeName);
        out.putc('>');
    }

    void leaf(domNode *node) {
        switch (node->nodeType) {
        case TEXT_NODE:
        case CDATA_SECTION_NODE: {
            domTextNode *t = coerceToTextNode(node);
            textEsc.escape(out, t->nodeValue, (size_t)t->valueLength);
            return;
        }
        case COMMENT_NODE: {
            if (!comments) return;
            domTextNode *t = coerceToTextNode(node);
            out.put("<!--", 4);
            tcldom_PutTclForm(out, t->nodeValue, (size_t)t->valueLength);
            out.put("-->", 3);
            return;
        }
        case PROCESSING_INSTRUCTION_NODE: {
            domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(node);
            out.put("<?", 2);
            tcldom_PutTclForm(out, pi->targetValue, (size_t)pi->targetLength);
            if (pi->dataLength > 0) {
                out.putc(' ');
                tcldom_PutTclForm(out, pi->dataValue, (size_t)pi->dataLength);
            }
            out.put("?>", 2);
            return;
        }
        default:
            return;
        }
    }
};

const char *const asCanonicalXMLOptions[] = {"-channel", "-comments", nullptr};

} // namespace

/* Serializes a document or a node in canonical form.
 *   <doc|node> asCanonicalXML ?-channel chan? ?-comments bool? */
TCLDOM_METHOD(tcldom_m_asCanonicalXML) {
    Tcl_Interp *interp = ctx->interp;
    Tcl_Channel chan = nullptr;
    int comments = 0;
    int i = 2;
    while (objc - i >= 2) {
        int opt;
        if (Tcl_GetIndexFromObj(interp, objv[i], asCanonicalXMLOptions, "option", 0, &opt) !=
            TCL_OK) {
            return TCL_ERROR;
        }
        if (opt == 0) {
            chan = tcldom_writableChannel(interp, objv[i + 1],
                                          "the -channel option must have a Tcl channel argument",
                                          "channel is not opened for writing");
            if (!chan) return TCL_ERROR;
        } else if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &comments) != TCL_OK) {
            return TCL_ERROR;
        }
        i += 2;
    }
    if (i < objc) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unexpected argument(s) after options", -1));
        return TCL_ERROR;
    }
    int rc;
    if (chan) {
        tcldom_ChannelSink out(chan);
        {
            CanonWriter<tcldom_ChannelSink> w(out, comments != 0);
            w.write(ctx->node);
        }
        out.flush();
        rc = tcldom_sinkError(interp, nullptr, &out);
        if (rc == TCL_OK) Tcl_ResetResult(interp);
    } else {
        Tcl_Obj *result = Tcl_NewObj();
        Tcl_IncrRefCount(result);
        tcldom_ValueSink out(result);
        {
            CanonWriter<tcldom_ValueSink> w(out, comments != 0);
            w.write(ctx->node);
        }
        out.finish();
        rc = tcldom_sinkError(interp, &out, nullptr);
        if (rc == TCL_OK) Tcl_SetObjResult(interp, result);
        Tcl_DecrRefCount(result);
    }
    return rc;
}

/* =========================================================================
 * HTML5 named character references
 * ========================================================================= */

namespace {

/* Generated from the WHATWG list of named character references: for each
 * character (and each two-character sequence) the name written, chosen as
 * the shortest, then the first in case-insensitive order, then the one with
 * the lower-case letter at the first difference. Sorted by code point. */
struct HtmlEntity {
    int cp;
    const char *name;
};
struct HtmlEntityPair {
    int cp1;
    int cp2;
    const char *name;
};
constexpr HtmlEntity htmlEntities[] = {
    {0x9, "Tab"}, {0xA, "NewLine"}, {0x21, "excl"}, {0x22, "quot"}, {0x23, "num"},
    {0x24, "dollar"}, {0x25, "percnt"}, {0x26, "amp"}, {0x27, "apos"}, {0x28, "lpar"},
    {0x29, "rpar"}, {0x2A, "ast"}, {0x2B, "plus"}, {0x2C, "comma"}, {0x2E, "period"},
    {0x2F, "sol"}, {0x3A, "colon"}, {0x3B, "semi"}, {0x3C, "lt"}, {0x3D, "equals"}, {0x3E, "gt"},
    {0x3F, "quest"}, {0x40, "commat"}, {0x5B, "lsqb"}, {0x5C, "bsol"}, {0x5D, "rsqb"},
    {0x5E, "Hat"}, {0x5F, "lowbar"}, {0x60, "grave"}, {0x7B, "lcub"}, {0x7C, "vert"},
    {0x7D, "rcub"}, {0xA0, "nbsp"}, {0xA1, "iexcl"}, {0xA2, "cent"}, {0xA3, "pound"},
    {0xA4, "curren"}, {0xA5, "yen"}, {0xA6, "brvbar"}, {0xA7, "sect"}, {0xA8, "die"},
    {0xA9, "copy"}, {0xAA, "ordf"}, {0xAB, "laquo"}, {0xAC, "not"}, {0xAD, "shy"}, {0xAE, "reg"},
    {0xAF, "macr"}, {0xB0, "deg"}, {0xB1, "pm"}, {0xB2, "sup2"}, {0xB3, "sup3"}, {0xB4, "acute"},
    {0xB5, "micro"}, {0xB6, "para"}, {0xB7, "middot"}, {0xB8, "cedil"}, {0xB9, "sup1"},
    {0xBA, "ordm"}, {0xBB, "raquo"}, {0xBC, "frac14"}, {0xBD, "half"}, {0xBE, "frac34"},
    {0xBF, "iquest"}, {0xC0, "Agrave"}, {0xC1, "Aacute"}, {0xC2, "Acirc"}, {0xC3, "Atilde"},
    {0xC4, "Auml"}, {0xC5, "angst"}, {0xC6, "AElig"}, {0xC7, "Ccedil"}, {0xC8, "Egrave"},
    {0xC9, "Eacute"}, {0xCA, "Ecirc"}, {0xCB, "Euml"}, {0xCC, "Igrave"}, {0xCD, "Iacute"},
    {0xCE, "Icirc"}, {0xCF, "Iuml"}, {0xD0, "ETH"}, {0xD1, "Ntilde"}, {0xD2, "Ograve"},
    {0xD3, "Oacute"}, {0xD4, "Ocirc"}, {0xD5, "Otilde"}, {0xD6, "Ouml"}, {0xD7, "times"},
    {0xD8, "Oslash"}, {0xD9, "Ugrave"}, {0xDA, "Uacute"}, {0xDB, "Ucirc"}, {0xDC, "Uuml"},
    {0xDD, "Yacute"}, {0xDE, "THORN"}, {0xDF, "szlig"}, {0xE0, "agrave"}, {0xE1, "aacute"},
    {0xE2, "acirc"}, {0xE3, "atilde"}, {0xE4, "auml"}, {0xE5, "aring"}, {0xE6, "aelig"},
    {0xE7, "ccedil"}, {0xE8, "egrave"}, {0xE9, "eacute"}, {0xEA, "ecirc"}, {0xEB, "euml"},
    {0xEC, "igrave"}, {0xED, "iacute"}, {0xEE, "icirc"}, {0xEF, "iuml"}, {0xF0, "eth"},
    {0xF1, "ntilde"}, {0xF2, "ograve"}, {0xF3, "oacute"}, {0xF4, "ocirc"}, {0xF5, "otilde"},
    {0xF6, "ouml"}, {0xF7, "div"}, {0xF8, "oslash"}, {0xF9, "ugrave"}, {0xFA, "uacute"},
    {0xFB, "ucirc"}, {0xFC, "uuml"}, {0xFD, "yacute"}, {0xFE, "thorn"}, {0xFF, "yuml"},
    {0x100, "Amacr"}, {0x101, "amacr"}, {0x102, "Abreve"}, {0x103, "abreve"}, {0x104, "Aogon"},
    {0x105, "aogon"}, {0x106, "Cacute"}, {0x107, "cacute"}, {0x108, "Ccirc"}, {0x109, "ccirc"},
    {0x10A, "Cdot"}, {0x10B, "cdot"}, {0x10C, "Ccaron"}, {0x10D, "ccaron"}, {0x10E, "Dcaron"},
    {0x10F, "dcaron"}, {0x110, "Dstrok"}, {0x111, "dstrok"}, {0x112, "Emacr"}, {0x113, "emacr"},
    {0x116, "Edot"}, {0x117, "edot"}, {0x118, "Eogon"}, {0x119, "eogon"}, {0x11A, "Ecaron"},
    {0x11B, "ecaron"}, {0x11C, "Gcirc"}, {0x11D, "gcirc"}, {0x11E, "Gbreve"}, {0x11F, "gbreve"},
    {0x120, "Gdot"}, {0x121, "gdot"}, {0x122, "Gcedil"}, {0x124, "Hcirc"}, {0x125, "hcirc"},
    {0x126, "Hstrok"}, {0x127, "hstrok"}, {0x128, "Itilde"}, {0x129, "itilde"}, {0x12A, "Imacr"},
    {0x12B, "imacr"}, {0x12E, "Iogon"}, {0x12F, "iogon"}, {0x130, "Idot"}, {0x131, "imath"},
    {0x132, "IJlig"}, {0x133, "ijlig"}, {0x134, "Jcirc"}, {0x135, "jcirc"}, {0x136, "Kcedil"},
    {0x137, "kcedil"}, {0x138, "kgreen"}, {0x139, "Lacute"}, {0x13A, "lacute"}, {0x13B, "Lcedil"},
    {0x13C, "lcedil"}, {0x13D, "Lcaron"}, {0x13E, "lcaron"}, {0x13F, "Lmidot"}, {0x140, "lmidot"},
    {0x141, "Lstrok"}, {0x142, "lstrok"}, {0x143, "Nacute"}, {0x144, "nacute"}, {0x145, "Ncedil"},
    {0x146, "ncedil"}, {0x147, "Ncaron"}, {0x148, "ncaron"}, {0x149, "napos"}, {0x14A, "ENG"},
    {0x14B, "eng"}, {0x14C, "Omacr"}, {0x14D, "omacr"}, {0x150, "Odblac"}, {0x151, "odblac"},
    {0x152, "OElig"}, {0x153, "oelig"}, {0x154, "Racute"}, {0x155, "racute"}, {0x156, "Rcedil"},
    {0x157, "rcedil"}, {0x158, "Rcaron"}, {0x159, "rcaron"}, {0x15A, "Sacute"}, {0x15B, "sacute"},
    {0x15C, "Scirc"}, {0x15D, "scirc"}, {0x15E, "Scedil"}, {0x15F, "scedil"}, {0x160, "Scaron"},
    {0x161, "scaron"}, {0x162, "Tcedil"}, {0x163, "tcedil"}, {0x164, "Tcaron"}, {0x165, "tcaron"},
    {0x166, "Tstrok"}, {0x167, "tstrok"}, {0x168, "Utilde"}, {0x169, "utilde"}, {0x16A, "Umacr"},
    {0x16B, "umacr"}, {0x16C, "Ubreve"}, {0x16D, "ubreve"}, {0x16E, "Uring"}, {0x16F, "uring"},
    {0x170, "Udblac"}, {0x171, "udblac"}, {0x172, "Uogon"}, {0x173, "uogon"}, {0x174, "Wcirc"},
    {0x175, "wcirc"}, {0x176, "Ycirc"}, {0x177, "ycirc"}, {0x178, "Yuml"}, {0x179, "Zacute"},
    {0x17A, "zacute"}, {0x17B, "Zdot"}, {0x17C, "zdot"}, {0x17D, "Zcaron"}, {0x17E, "zcaron"},
    {0x192, "fnof"}, {0x1B5, "imped"}, {0x1F5, "gacute"}, {0x237, "jmath"}, {0x2C6, "circ"},
    {0x2C7, "caron"}, {0x2D8, "breve"}, {0x2D9, "dot"}, {0x2DA, "ring"}, {0x2DB, "ogon"},
    {0x2DC, "tilde"}, {0x2DD, "dblac"}, {0x311, "DownBreve"}, {0x391, "Alpha"}, {0x392, "Beta"},
    {0x393, "Gamma"}, {0x394, "Delta"}, {0x395, "Epsilon"}, {0x396, "Zeta"}, {0x397, "Eta"},
    {0x398, "Theta"}, {0x399, "Iota"}, {0x39A, "Kappa"}, {0x39B, "Lambda"}, {0x39C, "Mu"},
    {0x39D, "Nu"}, {0x39E, "Xi"}, {0x39F, "Omicron"}, {0x3A0, "Pi"}, {0x3A1, "Rho"},
    {0x3A3, "Sigma"}, {0x3A4, "Tau"}, {0x3A5, "Upsilon"}, {0x3A6, "Phi"}, {0x3A7, "Chi"},
    {0x3A8, "Psi"}, {0x3A9, "ohm"}, {0x3B1, "alpha"}, {0x3B2, "beta"}, {0x3B3, "gamma"},
    {0x3B4, "delta"}, {0x3B5, "epsi"}, {0x3B6, "zeta"}, {0x3B7, "eta"}, {0x3B8, "theta"},
    {0x3B9, "iota"}, {0x3BA, "kappa"}, {0x3BB, "lambda"}, {0x3BC, "mu"}, {0x3BD, "nu"},
    {0x3BE, "xi"}, {0x3BF, "omicron"}, {0x3C0, "pi"}, {0x3C1, "rho"}, {0x3C2, "sigmaf"},
    {0x3C3, "sigma"}, {0x3C4, "tau"}, {0x3C5, "upsi"}, {0x3C6, "phi"}, {0x3C7, "chi"},
    {0x3C8, "psi"}, {0x3C9, "omega"}, {0x3D1, "thetav"}, {0x3D2, "Upsi"}, {0x3D5, "phiv"},
    {0x3D6, "piv"}, {0x3DC, "Gammad"}, {0x3DD, "gammad"}, {0x3F0, "kappav"}, {0x3F1, "rhov"},
    {0x3F5, "epsiv"}, {0x3F6, "bepsi"}, {0x401, "IOcy"}, {0x402, "DJcy"}, {0x403, "GJcy"},
    {0x404, "Jukcy"}, {0x405, "DScy"}, {0x406, "Iukcy"}, {0x407, "YIcy"}, {0x408, "Jsercy"},
    {0x409, "LJcy"}, {0x40A, "NJcy"}, {0x40B, "TSHcy"}, {0x40C, "KJcy"}, {0x40E, "Ubrcy"},
    {0x40F, "DZcy"}, {0x410, "Acy"}, {0x411, "Bcy"}, {0x412, "Vcy"}, {0x413, "Gcy"},
    {0x414, "Dcy"}, {0x415, "IEcy"}, {0x416, "ZHcy"}, {0x417, "Zcy"}, {0x418, "Icy"},
    {0x419, "Jcy"}, {0x41A, "Kcy"}, {0x41B, "Lcy"}, {0x41C, "Mcy"}, {0x41D, "Ncy"},
    {0x41E, "Ocy"}, {0x41F, "Pcy"}, {0x420, "Rcy"}, {0x421, "Scy"}, {0x422, "Tcy"},
    {0x423, "Ucy"}, {0x424, "Fcy"}, {0x425, "KHcy"}, {0x426, "TScy"}, {0x427, "CHcy"},
    {0x428, "SHcy"}, {0x429, "SHCHcy"}, {0x42A, "HARDcy"}, {0x42B, "Ycy"}, {0x42C, "SOFTcy"},
    {0x42D, "Ecy"}, {0x42E, "YUcy"}, {0x42F, "YAcy"}, {0x430, "acy"}, {0x431, "bcy"},
    {0x432, "vcy"}, {0x433, "gcy"}, {0x434, "dcy"}, {0x435, "iecy"}, {0x436, "zhcy"},
    {0x437, "zcy"}, {0x438, "icy"}, {0x439, "jcy"}, {0x43A, "kcy"}, {0x43B, "lcy"},
    {0x43C, "mcy"}, {0x43D, "ncy"}, {0x43E, "ocy"}, {0x43F, "pcy"}, {0x440, "rcy"},
    {0x441, "scy"}, {0x442, "tcy"}, {0x443, "ucy"}, {0x444, "fcy"}, {0x445, "khcy"},
    {0x446, "tscy"}, {0x447, "chcy"}, {0x448, "shcy"}, {0x449, "shchcy"}, {0x44A, "hardcy"},
    {0x44B, "ycy"}, {0x44C, "softcy"}, {0x44D, "ecy"}, {0x44E, "yucy"}, {0x44F, "yacy"},
    {0x451, "iocy"}, {0x452, "djcy"}, {0x453, "gjcy"}, {0x454, "jukcy"}, {0x455, "dscy"},
    {0x456, "iukcy"}, {0x457, "yicy"}, {0x458, "jsercy"}, {0x459, "ljcy"}, {0x45A, "njcy"},
    {0x45B, "tshcy"}, {0x45C, "kjcy"}, {0x45E, "ubrcy"}, {0x45F, "dzcy"}, {0x2002, "ensp"},
    {0x2003, "emsp"}, {0x2004, "emsp13"}, {0x2005, "emsp14"}, {0x2007, "numsp"},
    {0x2008, "puncsp"}, {0x2009, "thinsp"}, {0x200A, "hairsp"}, {0x200B, "ZeroWidthSpace"},
    {0x200C, "zwnj"}, {0x200D, "zwj"}, {0x200E, "lrm"}, {0x200F, "rlm"}, {0x2010, "dash"},
    {0x2013, "ndash"}, {0x2014, "mdash"}, {0x2015, "horbar"}, {0x2016, "Vert"}, {0x2018, "lsquo"},
    {0x2019, "rsquo"}, {0x201A, "sbquo"}, {0x201C, "ldquo"}, {0x201D, "rdquo"}, {0x201E, "bdquo"},
    {0x2020, "dagger"}, {0x2021, "Dagger"}, {0x2022, "bull"}, {0x2025, "nldr"}, {0x2026, "mldr"},
    {0x2030, "permil"}, {0x2031, "pertenk"}, {0x2032, "prime"}, {0x2033, "Prime"},
    {0x2034, "tprime"}, {0x2035, "bprime"}, {0x2039, "lsaquo"}, {0x203A, "rsaquo"},
    {0x203E, "oline"}, {0x2041, "caret"}, {0x2043, "hybull"}, {0x2044, "frasl"},
    {0x204F, "bsemi"}, {0x2057, "qprime"}, {0x205F, "MediumSpace"}, {0x2060, "NoBreak"},
    {0x2061, "af"}, {0x2062, "it"}, {0x2063, "ic"}, {0x20AC, "euro"}, {0x20DB, "tdot"},
    {0x20DC, "DotDot"}, {0x2102, "Copf"}, {0x2105, "incare"}, {0x210A, "gscr"}, {0x210B, "Hscr"},
    {0x210C, "Hfr"}, {0x210D, "Hopf"}, {0x210E, "planckh"}, {0x210F, "hbar"}, {0x2110, "Iscr"},
    {0x2111, "Im"}, {0x2112, "Lscr"}, {0x2113, "ell"}, {0x2115, "Nopf"}, {0x2116, "numero"},
    {0x2117, "copysr"}, {0x2118, "wp"}, {0x2119, "Popf"}, {0x211A, "Qopf"}, {0x211B, "Rscr"},
    {0x211C, "Re"}, {0x211D, "Ropf"}, {0x211E, "rx"}, {0x2122, "trade"}, {0x2124, "Zopf"},
    {0x2127, "mho"}, {0x2128, "Zfr"}, {0x2129, "iiota"}, {0x212C, "Bscr"}, {0x212D, "Cfr"},
    {0x212F, "escr"}, {0x2130, "Escr"}, {0x2131, "Fscr"}, {0x2133, "Mscr"}, {0x2134, "oscr"},
    {0x2135, "aleph"}, {0x2136, "beth"}, {0x2137, "gimel"}, {0x2138, "daleth"}, {0x2145, "DD"},
    {0x2146, "dd"}, {0x2147, "ee"}, {0x2148, "ii"}, {0x2153, "frac13"}, {0x2154, "frac23"},
    {0x2155, "frac15"}, {0x2156, "frac25"}, {0x2157, "frac35"}, {0x2158, "frac45"},
    {0x2159, "frac16"}, {0x215A, "frac56"}, {0x215B, "frac18"}, {0x215C, "frac38"},
    {0x215D, "frac58"}, {0x215E, "frac78"}, {0x2190, "larr"}, {0x2191, "uarr"}, {0x2192, "rarr"},
    {0x2193, "darr"}, {0x2194, "harr"}, {0x2195, "varr"}, {0x2196, "nwarr"}, {0x2197, "nearr"},
    {0x2198, "searr"}, {0x2199, "swarr"}, {0x219A, "nlarr"}, {0x219B, "nrarr"}, {0x219D, "rarrw"},
    {0x219E, "Larr"}, {0x219F, "Uarr"}, {0x21A0, "Rarr"}, {0x21A1, "Darr"}, {0x21A2, "larrtl"},
    {0x21A3, "rarrtl"}, {0x21A4, "mapstoleft"}, {0x21A5, "mapstoup"}, {0x21A6, "map"},
    {0x21A7, "mapstodown"}, {0x21A9, "larrhk"}, {0x21AA, "rarrhk"}, {0x21AB, "larrlp"},
    {0x21AC, "rarrlp"}, {0x21AD, "harrw"}, {0x21AE, "nharr"}, {0x21B0, "lsh"}, {0x21B1, "rsh"},
    {0x21B2, "ldsh"}, {0x21B3, "rdsh"}, {0x21B5, "crarr"}, {0x21B6, "cularr"}, {0x21B7, "curarr"},
    {0x21BA, "olarr"}, {0x21BB, "orarr"}, {0x21BC, "lharu"}, {0x21BD, "lhard"}, {0x21BE, "uharr"},
    {0x21BF, "uharl"}, {0x21C0, "rharu"}, {0x21C1, "rhard"}, {0x21C2, "dharr"}, {0x21C3, "dharl"},
    {0x21C4, "rlarr"}, {0x21C5, "udarr"}, {0x21C6, "lrarr"}, {0x21C7, "llarr"}, {0x21C8, "uuarr"},
    {0x21C9, "rrarr"}, {0x21CA, "ddarr"}, {0x21CB, "lrhar"}, {0x21CC, "rlhar"}, {0x21CD, "nlArr"},
    {0x21CE, "nhArr"}, {0x21CF, "nrArr"}, {0x21D0, "lArr"}, {0x21D1, "uArr"}, {0x21D2, "rArr"},
    {0x21D3, "dArr"}, {0x21D4, "iff"}, {0x21D5, "vArr"}, {0x21D6, "nwArr"}, {0x21D7, "neArr"},
    {0x21D8, "seArr"}, {0x21D9, "swArr"}, {0x21DA, "lAarr"}, {0x21DB, "rAarr"},
    {0x21DD, "zigrarr"}, {0x21E4, "larrb"}, {0x21E5, "rarrb"}, {0x21F5, "duarr"},
    {0x21FD, "loarr"}, {0x21FE, "roarr"}, {0x21FF, "hoarr"}, {0x2200, "forall"}, {0x2201, "comp"},
    {0x2202, "part"}, {0x2203, "exist"}, {0x2204, "nexist"}, {0x2205, "empty"}, {0x2207, "Del"},
    {0x2208, "in"}, {0x2209, "notin"}, {0x220B, "ni"}, {0x220C, "notni"}, {0x220F, "prod"},
    {0x2210, "coprod"}, {0x2211, "sum"}, {0x2212, "minus"}, {0x2213, "mp"}, {0x2214, "plusdo"},
    {0x2216, "setmn"}, {0x2217, "lowast"}, {0x2218, "compfn"}, {0x221A, "Sqrt"}, {0x221D, "prop"},
    {0x221E, "infin"}, {0x221F, "angrt"}, {0x2220, "ang"}, {0x2221, "angmsd"}, {0x2222, "angsph"},
    {0x2223, "mid"}, {0x2224, "nmid"}, {0x2225, "par"}, {0x2226, "npar"}, {0x2227, "and"},
    {0x2228, "or"}, {0x2229, "cap"}, {0x222A, "cup"}, {0x222B, "int"}, {0x222C, "Int"},
    {0x222D, "tint"}, {0x222E, "oint"}, {0x222F, "Conint"}, {0x2230, "Cconint"},
    {0x2231, "cwint"}, {0x2232, "cwconint"}, {0x2233, "awconint"}, {0x2234, "there4"},
    {0x2235, "becaus"}, {0x2236, "ratio"}, {0x2237, "Colon"}, {0x2238, "minusd"},
    {0x223A, "mDDot"}, {0x223B, "homtht"}, {0x223C, "sim"}, {0x223D, "bsim"}, {0x223E, "ac"},
    {0x223F, "acd"}, {0x2240, "wr"}, {0x2241, "nsim"}, {0x2242, "esim"}, {0x2243, "sime"},
    {0x2244, "nsime"}, {0x2245, "cong"}, {0x2246, "simne"}, {0x2247, "ncong"}, {0x2248, "ap"},
    {0x2249, "nap"}, {0x224A, "ape"}, {0x224B, "apid"}, {0x224C, "bcong"}, {0x224D, "CupCap"},
    {0x224E, "bump"}, {0x224F, "bumpe"}, {0x2250, "doteq"}, {0x2251, "eDot"}, {0x2252, "efDot"},
    {0x2253, "erDot"}, {0x2254, "Assign"}, {0x2255, "ecolon"}, {0x2256, "ecir"}, {0x2257, "cire"},
    {0x2259, "wedgeq"}, {0x225A, "veeeq"}, {0x225C, "trie"}, {0x225F, "equest"}, {0x2260, "ne"},
    {0x2261, "equiv"}, {0x2262, "nequiv"}, {0x2264, "le"}, {0x2265, "ge"}, {0x2266, "lE"},
    {0x2267, "gE"}, {0x2268, "lnE"}, {0x2269, "gnE"}, {0x226A, "ll"}, {0x226B, "gg"},
    {0x226C, "twixt"}, {0x226D, "NotCupCap"}, {0x226E, "nlt"}, {0x226F, "ngt"}, {0x2270, "nle"},
    {0x2271, "nge"}, {0x2272, "lsim"}, {0x2273, "gsim"}, {0x2274, "nlsim"}, {0x2275, "ngsim"},
    {0x2276, "lg"}, {0x2277, "gl"}, {0x2278, "ntlg"}, {0x2279, "ntgl"}, {0x227A, "pr"},
    {0x227B, "sc"}, {0x227C, "prcue"}, {0x227D, "sccue"}, {0x227E, "prsim"}, {0x227F, "scsim"},
    {0x2280, "npr"}, {0x2281, "nsc"}, {0x2282, "sub"}, {0x2283, "sup"}, {0x2284, "nsub"},
    {0x2285, "nsup"}, {0x2286, "sube"}, {0x2287, "supe"}, {0x2288, "nsube"}, {0x2289, "nsupe"},
    {0x228A, "subne"}, {0x228B, "supne"}, {0x228D, "cupdot"}, {0x228E, "uplus"},
    {0x228F, "sqsub"}, {0x2290, "sqsup"}, {0x2291, "sqsube"}, {0x2292, "sqsupe"},
    {0x2293, "sqcap"}, {0x2294, "sqcup"}, {0x2295, "oplus"}, {0x2296, "ominus"},
    {0x2297, "otimes"}, {0x2298, "osol"}, {0x2299, "odot"}, {0x229A, "ocir"}, {0x229B, "oast"},
    {0x229D, "odash"}, {0x229E, "plusb"}, {0x229F, "minusb"}, {0x22A0, "timesb"},
    {0x22A1, "sdotb"}, {0x22A2, "vdash"}, {0x22A3, "dashv"}, {0x22A4, "top"}, {0x22A5, "bot"},
    {0x22A7, "models"}, {0x22A8, "vDash"}, {0x22A9, "Vdash"}, {0x22AA, "Vvdash"},
    {0x22AB, "VDash"}, {0x22AC, "nvdash"}, {0x22AD, "nvDash"}, {0x22AE, "nVdash"},
    {0x22AF, "nVDash"}, {0x22B0, "prurel"}, {0x22B2, "vltri"}, {0x22B3, "vrtri"},
    {0x22B4, "ltrie"}, {0x22B5, "rtrie"}, {0x22B6, "origof"}, {0x22B7, "imof"}, {0x22B8, "mumap"},
    {0x22B9, "hercon"}, {0x22BA, "intcal"}, {0x22BB, "veebar"}, {0x22BD, "barvee"},
    {0x22BE, "angrtvb"}, {0x22BF, "lrtri"}, {0x22C0, "Wedge"}, {0x22C1, "Vee"}, {0x22C2, "xcap"},
    {0x22C3, "xcup"}, {0x22C4, "diam"}, {0x22C5, "sdot"}, {0x22C6, "Star"}, {0x22C7, "divonx"},
    {0x22C8, "bowtie"}, {0x22C9, "ltimes"}, {0x22CA, "rtimes"}, {0x22CB, "lthree"},
    {0x22CC, "rthree"}, {0x22CD, "bsime"}, {0x22CE, "cuvee"}, {0x22CF, "cuwed"}, {0x22D0, "Sub"},
    {0x22D1, "Sup"}, {0x22D2, "Cap"}, {0x22D3, "Cup"}, {0x22D4, "fork"}, {0x22D5, "epar"},
    {0x22D6, "ltdot"}, {0x22D7, "gtdot"}, {0x22D8, "Ll"}, {0x22D9, "Gg"}, {0x22DA, "leg"},
    {0x22DB, "gel"}, {0x22DE, "cuepr"}, {0x22DF, "cuesc"}, {0x22E0, "nprcue"}, {0x22E1, "nsccue"},
    {0x22E2, "nsqsube"}, {0x22E3, "nsqsupe"}, {0x22E6, "lnsim"}, {0x22E7, "gnsim"},
    {0x22E8, "prnsim"}, {0x22E9, "scnsim"}, {0x22EA, "nltri"}, {0x22EB, "nrtri"},
    {0x22EC, "nltrie"}, {0x22ED, "nrtrie"}, {0x22EE, "vellip"}, {0x22EF, "ctdot"},
    {0x22F0, "utdot"}, {0x22F1, "dtdot"}, {0x22F2, "disin"}, {0x22F3, "isinsv"},
    {0x22F4, "isins"}, {0x22F5, "isindot"}, {0x22F6, "notinvc"}, {0x22F7, "notinvb"},
    {0x22F9, "isinE"}, {0x22FA, "nisd"}, {0x22FB, "xnis"}, {0x22FC, "nis"}, {0x22FD, "notnivc"},
    {0x22FE, "notnivb"}, {0x2305, "barwed"}, {0x2306, "Barwed"}, {0x2308, "lceil"},
    {0x2309, "rceil"}, {0x230A, "lfloor"}, {0x230B, "rfloor"}, {0x230C, "drcrop"},
    {0x230D, "dlcrop"}, {0x230E, "urcrop"}, {0x230F, "ulcrop"}, {0x2310, "bnot"},
    {0x2312, "profline"}, {0x2313, "profsurf"}, {0x2315, "telrec"}, {0x2316, "target"},
    {0x231C, "ulcorn"}, {0x231D, "urcorn"}, {0x231E, "dlcorn"}, {0x231F, "drcorn"},
    {0x2322, "frown"}, {0x2323, "smile"}, {0x232D, "cylcty"}, {0x232E, "profalar"},
    {0x2336, "topbot"}, {0x233D, "ovbar"}, {0x233F, "solbar"}, {0x237C, "angzarr"},
    {0x23B0, "lmoust"}, {0x23B1, "rmoust"}, {0x23B4, "tbrk"}, {0x23B5, "bbrk"},
    {0x23B6, "bbrktbrk"}, {0x23DC, "OverParenthesis"}, {0x23DD, "UnderParenthesis"},
    {0x23DE, "OverBrace"}, {0x23DF, "UnderBrace"}, {0x23E2, "trpezium"}, {0x23E7, "elinters"},
    {0x2423, "blank"}, {0x24C8, "oS"}, {0x2500, "boxh"}, {0x2502, "boxv"}, {0x250C, "boxdr"},
    {0x2510, "boxdl"}, {0x2514, "boxur"}, {0x2518, "boxul"}, {0x251C, "boxvr"}, {0x2524, "boxvl"},
    {0x252C, "boxhd"}, {0x2534, "boxhu"}, {0x253C, "boxvh"}, {0x2550, "boxH"}, {0x2551, "boxV"},
    {0x2552, "boxdR"}, {0x2553, "boxDr"}, {0x2554, "boxDR"}, {0x2555, "boxdL"}, {0x2556, "boxDl"},
    {0x2557, "boxDL"}, {0x2558, "boxuR"}, {0x2559, "boxUr"}, {0x255A, "boxUR"}, {0x255B, "boxuL"},
    {0x255C, "boxUl"}, {0x255D, "boxUL"}, {0x255E, "boxvR"}, {0x255F, "boxVr"}, {0x2560, "boxVR"},
    {0x2561, "boxvL"}, {0x2562, "boxVl"}, {0x2563, "boxVL"}, {0x2564, "boxHd"}, {0x2565, "boxhD"},
    {0x2566, "boxHD"}, {0x2567, "boxHu"}, {0x2568, "boxhU"}, {0x2569, "boxHU"}, {0x256A, "boxvH"},
    {0x256B, "boxVh"}, {0x256C, "boxVH"}, {0x2580, "uhblk"}, {0x2584, "lhblk"}, {0x2588, "block"},
    {0x2591, "blk14"}, {0x2592, "blk12"}, {0x2593, "blk34"}, {0x25A1, "squ"}, {0x25AA, "squf"},
    {0x25AB, "EmptyVerySmallSquare"}, {0x25AD, "rect"}, {0x25AE, "marker"}, {0x25B1, "fltns"},
    {0x25B3, "xutri"}, {0x25B4, "utrif"}, {0x25B5, "utri"}, {0x25B8, "rtrif"}, {0x25B9, "rtri"},
    {0x25BD, "xdtri"}, {0x25BE, "dtrif"}, {0x25BF, "dtri"}, {0x25C2, "ltrif"}, {0x25C3, "ltri"},
    {0x25CA, "loz"}, {0x25CB, "cir"}, {0x25EC, "tridot"}, {0x25EF, "xcirc"}, {0x25F8, "ultri"},
    {0x25F9, "urtri"}, {0x25FA, "lltri"}, {0x25FB, "EmptySmallSquare"},
    {0x25FC, "FilledSmallSquare"}, {0x2605, "starf"}, {0x2606, "star"}, {0x260E, "phone"},
    {0x2640, "female"}, {0x2642, "male"}, {0x2660, "spades"}, {0x2663, "clubs"},
    {0x2665, "hearts"}, {0x2666, "diams"}, {0x266A, "sung"}, {0x266D, "flat"}, {0x266E, "natur"},
    {0x266F, "sharp"}, {0x2713, "check"}, {0x2717, "cross"}, {0x2720, "malt"}, {0x2736, "sext"},
    {0x2758, "VerticalSeparator"}, {0x2772, "lbbrk"}, {0x2773, "rbbrk"}, {0x27C8, "bsolhsub"},
    {0x27C9, "suphsol"}, {0x27E6, "lobrk"}, {0x27E7, "robrk"}, {0x27E8, "lang"}, {0x27E9, "rang"},
    {0x27EA, "Lang"}, {0x27EB, "Rang"}, {0x27EC, "loang"}, {0x27ED, "roang"}, {0x27F5, "xlarr"},
    {0x27F6, "xrarr"}, {0x27F7, "xharr"}, {0x27F8, "xlArr"}, {0x27F9, "xrArr"}, {0x27FA, "xhArr"},
    {0x27FC, "xmap"}, {0x27FF, "dzigrarr"}, {0x2902, "nvlArr"}, {0x2903, "nvrArr"},
    {0x2904, "nvHarr"}, {0x2905, "Map"}, {0x290C, "lbarr"}, {0x290D, "rbarr"}, {0x290E, "lBarr"},
    {0x290F, "rBarr"}, {0x2910, "RBarr"}, {0x2911, "DDotrahd"}, {0x2912, "UpArrowBar"},
    {0x2913, "DownArrowBar"}, {0x2916, "Rarrtl"}, {0x2919, "latail"}, {0x291A, "ratail"},
    {0x291B, "lAtail"}, {0x291C, "rAtail"}, {0x291D, "larrfs"}, {0x291E, "rarrfs"},
    {0x291F, "larrbfs"}, {0x2920, "rarrbfs"}, {0x2923, "nwarhk"}, {0x2924, "nearhk"},
    {0x2925, "searhk"}, {0x2926, "swarhk"}, {0x2927, "nwnear"}, {0x2928, "toea"},
    {0x2929, "tosa"}, {0x292A, "swnwar"}, {0x2933, "rarrc"}, {0x2935, "cudarrr"},
    {0x2936, "ldca"}, {0x2937, "rdca"}, {0x2938, "cudarrl"}, {0x2939, "larrpl"},
    {0x293C, "curarrm"}, {0x293D, "cularrp"}, {0x2945, "rarrpl"}, {0x2948, "harrcir"},
    {0x2949, "Uarrocir"}, {0x294A, "lurdshar"}, {0x294B, "ldrushar"}, {0x294E, "LeftRightVector"},
    {0x294F, "RightUpDownVector"}, {0x2950, "DownLeftRightVector"}, {0x2951, "LeftUpDownVector"},
    {0x2952, "LeftVectorBar"}, {0x2953, "RightVectorBar"}, {0x2954, "RightUpVectorBar"},
    {0x2955, "RightDownVectorBar"}, {0x2956, "DownLeftVectorBar"}, {0x2957, "DownRightVectorBar"},
    {0x2958, "LeftUpVectorBar"}, {0x2959, "LeftDownVectorBar"}, {0x295A, "LeftTeeVector"},
    {0x295B, "RightTeeVector"}, {0x295C, "RightUpTeeVector"}, {0x295D, "RightDownTeeVector"},
    {0x295E, "DownLeftTeeVector"}, {0x295F, "DownRightTeeVector"}, {0x2960, "LeftUpTeeVector"},
    {0x2961, "LeftDownTeeVector"}, {0x2962, "lHar"}, {0x2963, "uHar"}, {0x2964, "rHar"},
    {0x2965, "dHar"}, {0x2966, "luruhar"}, {0x2967, "ldrdhar"}, {0x2968, "ruluhar"},
    {0x2969, "rdldhar"}, {0x296A, "lharul"}, {0x296B, "llhard"}, {0x296C, "rharul"},
    {0x296D, "lrhard"}, {0x296E, "udhar"}, {0x296F, "duhar"}, {0x2970, "RoundImplies"},
    {0x2971, "erarr"}, {0x2972, "simrarr"}, {0x2973, "larrsim"}, {0x2974, "rarrsim"},
    {0x2975, "rarrap"}, {0x2976, "ltlarr"}, {0x2978, "gtrarr"}, {0x2979, "subrarr"},
    {0x297B, "suplarr"}, {0x297C, "lfisht"}, {0x297D, "rfisht"}, {0x297E, "ufisht"},
    {0x297F, "dfisht"}, {0x2985, "lopar"}, {0x2986, "ropar"}, {0x298B, "lbrke"},
    {0x298C, "rbrke"}, {0x298D, "lbrkslu"}, {0x298E, "rbrksld"}, {0x298F, "lbrksld"},
    {0x2990, "rbrkslu"}, {0x2991, "langd"}, {0x2992, "rangd"}, {0x2993, "lparlt"},
    {0x2994, "rpargt"}, {0x2995, "gtlPar"}, {0x2996, "ltrPar"}, {0x299A, "vzigzag"},
    {0x299C, "vangrt"}, {0x299D, "angrtvbd"}, {0x29A4, "ange"}, {0x29A5, "range"},
    {0x29A6, "dwangle"}, {0x29A7, "uwangle"}, {0x29A8, "angmsdaa"}, {0x29A9, "angmsdab"},
    {0x29AA, "angmsdac"}, {0x29AB, "angmsdad"}, {0x29AC, "angmsdae"}, {0x29AD, "angmsdaf"},
    {0x29AE, "angmsdag"}, {0x29AF, "angmsdah"}, {0x29B0, "bemptyv"}, {0x29B1, "demptyv"},
    {0x29B2, "cemptyv"}, {0x29B3, "raemptyv"}, {0x29B4, "laemptyv"}, {0x29B5, "ohbar"},
    {0x29B6, "omid"}, {0x29B7, "opar"}, {0x29B9, "operp"}, {0x29BB, "olcross"},
    {0x29BC, "odsold"}, {0x29BE, "olcir"}, {0x29BF, "ofcir"}, {0x29C0, "olt"}, {0x29C1, "ogt"},
    {0x29C2, "cirscir"}, {0x29C3, "cirE"}, {0x29C4, "solb"}, {0x29C5, "bsolb"},
    {0x29C9, "boxbox"}, {0x29CD, "trisb"}, {0x29CE, "rtriltri"}, {0x29CF, "LeftTriangleBar"},
    {0x29D0, "RightTriangleBar"}, {0x29DC, "iinfin"}, {0x29DD, "infintie"}, {0x29DE, "nvinfin"},
    {0x29E3, "eparsl"}, {0x29E4, "smeparsl"}, {0x29E5, "eqvparsl"}, {0x29EB, "lozf"},
    {0x29F4, "RuleDelayed"}, {0x29F6, "dsol"}, {0x2A00, "xodot"}, {0x2A01, "xoplus"},
    {0x2A02, "xotime"}, {0x2A04, "xuplus"}, {0x2A06, "xsqcup"}, {0x2A0C, "qint"},
    {0x2A0D, "fpartint"}, {0x2A10, "cirfnint"}, {0x2A11, "awint"}, {0x2A12, "rppolint"},
    {0x2A13, "scpolint"}, {0x2A14, "npolint"}, {0x2A15, "pointint"}, {0x2A16, "quatint"},
    {0x2A17, "intlarhk"}, {0x2A22, "pluscir"}, {0x2A23, "plusacir"}, {0x2A24, "simplus"},
    {0x2A25, "plusdu"}, {0x2A26, "plussim"}, {0x2A27, "plustwo"}, {0x2A29, "mcomma"},
    {0x2A2A, "minusdu"}, {0x2A2D, "loplus"}, {0x2A2E, "roplus"}, {0x2A2F, "Cross"},
    {0x2A30, "timesd"}, {0x2A31, "timesbar"}, {0x2A33, "smashp"}, {0x2A34, "lotimes"},
    {0x2A35, "rotimes"}, {0x2A36, "otimesas"}, {0x2A37, "Otimes"}, {0x2A38, "odiv"},
    {0x2A39, "triplus"}, {0x2A3A, "triminus"}, {0x2A3B, "tritime"}, {0x2A3C, "iprod"},
    {0x2A3F, "amalg"}, {0x2A40, "capdot"}, {0x2A42, "ncup"}, {0x2A43, "ncap"}, {0x2A44, "capand"},
    {0x2A45, "cupor"}, {0x2A46, "cupcap"}, {0x2A47, "capcup"}, {0x2A48, "cupbrcap"},
    {0x2A49, "capbrcup"}, {0x2A4A, "cupcup"}, {0x2A4B, "capcap"}, {0x2A4C, "ccups"},
    {0x2A4D, "ccaps"}, {0x2A50, "ccupssm"}, {0x2A53, "And"}, {0x2A54, "Or"}, {0x2A55, "andand"},
    {0x2A56, "oror"}, {0x2A57, "orslope"}, {0x2A58, "andslope"}, {0x2A5A, "andv"},
    {0x2A5B, "orv"}, {0x2A5C, "andd"}, {0x2A5D, "ord"}, {0x2A5F, "wedbar"}, {0x2A66, "sdote"},
    {0x2A6A, "simdot"}, {0x2A6D, "congdot"}, {0x2A6E, "easter"}, {0x2A6F, "apacir"},
    {0x2A70, "apE"}, {0x2A71, "eplus"}, {0x2A72, "pluse"}, {0x2A73, "Esim"}, {0x2A74, "Colone"},
    {0x2A75, "Equal"}, {0x2A77, "eDDot"}, {0x2A78, "equivDD"}, {0x2A79, "ltcir"},
    {0x2A7A, "gtcir"}, {0x2A7B, "ltquest"}, {0x2A7C, "gtquest"}, {0x2A7D, "les"}, {0x2A7E, "ges"},
    {0x2A7F, "lesdot"}, {0x2A80, "gesdot"}, {0x2A81, "lesdoto"}, {0x2A82, "gesdoto"},
    {0x2A83, "lesdotor"}, {0x2A84, "gesdotol"}, {0x2A85, "lap"}, {0x2A86, "gap"}, {0x2A87, "lne"},
    {0x2A88, "gne"}, {0x2A89, "lnap"}, {0x2A8A, "gnap"}, {0x2A8B, "lEg"}, {0x2A8C, "gEl"},
    {0x2A8D, "lsime"}, {0x2A8E, "gsime"}, {0x2A8F, "lsimg"}, {0x2A90, "gsiml"}, {0x2A91, "lgE"},
    {0x2A92, "glE"}, {0x2A93, "lesges"}, {0x2A94, "gesles"}, {0x2A95, "els"}, {0x2A96, "egs"},
    {0x2A97, "elsdot"}, {0x2A98, "egsdot"}, {0x2A99, "el"}, {0x2A9A, "eg"}, {0x2A9D, "siml"},
    {0x2A9E, "simg"}, {0x2A9F, "simlE"}, {0x2AA0, "simgE"}, {0x2AA1, "LessLess"},
    {0x2AA2, "GreaterGreater"}, {0x2AA4, "glj"}, {0x2AA5, "gla"}, {0x2AA6, "ltcc"},
    {0x2AA7, "gtcc"}, {0x2AA8, "lescc"}, {0x2AA9, "gescc"}, {0x2AAA, "smt"}, {0x2AAB, "lat"},
    {0x2AAC, "smte"}, {0x2AAD, "late"}, {0x2AAE, "bumpE"}, {0x2AAF, "pre"}, {0x2AB0, "sce"},
    {0x2AB3, "prE"}, {0x2AB4, "scE"}, {0x2AB5, "prnE"}, {0x2AB6, "scnE"}, {0x2AB7, "prap"},
    {0x2AB8, "scap"}, {0x2AB9, "prnap"}, {0x2ABA, "scnap"}, {0x2ABB, "Pr"}, {0x2ABC, "Sc"},
    {0x2ABD, "subdot"}, {0x2ABE, "supdot"}, {0x2ABF, "subplus"}, {0x2AC0, "supplus"},
    {0x2AC1, "submult"}, {0x2AC2, "supmult"}, {0x2AC3, "subedot"}, {0x2AC4, "supedot"},
    {0x2AC5, "subE"}, {0x2AC6, "supE"}, {0x2AC7, "subsim"}, {0x2AC8, "supsim"}, {0x2ACB, "subnE"},
    {0x2ACC, "supnE"}, {0x2ACF, "csub"}, {0x2AD0, "csup"}, {0x2AD1, "csube"}, {0x2AD2, "csupe"},
    {0x2AD3, "subsup"}, {0x2AD4, "supsub"}, {0x2AD5, "subsub"}, {0x2AD6, "supsup"},
    {0x2AD7, "suphsub"}, {0x2AD8, "supdsub"}, {0x2AD9, "forkv"}, {0x2ADA, "topfork"},
    {0x2ADB, "mlcp"}, {0x2AE4, "Dashv"}, {0x2AE6, "Vdashl"}, {0x2AE7, "Barv"}, {0x2AE8, "vBar"},
    {0x2AE9, "vBarv"}, {0x2AEB, "Vbar"}, {0x2AEC, "Not"}, {0x2AED, "bNot"}, {0x2AEE, "rnmid"},
    {0x2AEF, "cirmid"}, {0x2AF0, "midcir"}, {0x2AF1, "topcir"}, {0x2AF2, "nhpar"},
    {0x2AF3, "parsim"}, {0x2AFD, "parsl"}, {0xFB00, "fflig"}, {0xFB01, "filig"},
    {0xFB02, "fllig"}, {0xFB03, "ffilig"}, {0xFB04, "ffllig"}, {0x1D49C, "Ascr"},
    {0x1D49E, "Cscr"}, {0x1D49F, "Dscr"}, {0x1D4A2, "Gscr"}, {0x1D4A5, "Jscr"}, {0x1D4A6, "Kscr"},
    {0x1D4A9, "Nscr"}, {0x1D4AA, "Oscr"}, {0x1D4AB, "Pscr"}, {0x1D4AC, "Qscr"}, {0x1D4AE, "Sscr"},
    {0x1D4AF, "Tscr"}, {0x1D4B0, "Uscr"}, {0x1D4B1, "Vscr"}, {0x1D4B2, "Wscr"}, {0x1D4B3, "Xscr"},
    {0x1D4B4, "Yscr"}, {0x1D4B5, "Zscr"}, {0x1D4B6, "ascr"}, {0x1D4B7, "bscr"}, {0x1D4B8, "cscr"},
    {0x1D4B9, "dscr"}, {0x1D4BB, "fscr"}, {0x1D4BD, "hscr"}, {0x1D4BE, "iscr"}, {0x1D4BF, "jscr"},
    {0x1D4C0, "kscr"}, {0x1D4C1, "lscr"}, {0x1D4C2, "mscr"}, {0x1D4C3, "nscr"}, {0x1D4C5, "pscr"},
    {0x1D4C6, "qscr"}, {0x1D4C7, "rscr"}, {0x1D4C8, "sscr"}, {0x1D4C9, "tscr"}, {0x1D4CA, "uscr"},
    {0x1D4CB, "vscr"}, {0x1D4CC, "wscr"}, {0x1D4CD, "xscr"}, {0x1D4CE, "yscr"}, {0x1D4CF, "zscr"},
    {0x1D504, "Afr"}, {0x1D505, "Bfr"}, {0x1D507, "Dfr"}, {0x1D508, "Efr"}, {0x1D509, "Ffr"},
    {0x1D50A, "Gfr"}, {0x1D50D, "Jfr"}, {0x1D50E, "Kfr"}, {0x1D50F, "Lfr"}, {0x1D510, "Mfr"},
    {0x1D511, "Nfr"}, {0x1D512, "Ofr"}, {0x1D513, "Pfr"}, {0x1D514, "Qfr"}, {0x1D516, "Sfr"},
    {0x1D517, "Tfr"}, {0x1D518, "Ufr"}, {0x1D519, "Vfr"}, {0x1D51A, "Wfr"}, {0x1D51B, "Xfr"},
    {0x1D51C, "Yfr"}, {0x1D51E, "afr"}, {0x1D51F, "bfr"}, {0x1D520, "cfr"}, {0x1D521, "dfr"},
    {0x1D522, "efr"}, {0x1D523, "ffr"}, {0x1D524, "gfr"}, {0x1D525, "hfr"}, {0x1D526, "ifr"},
    {0x1D527, "jfr"}, {0x1D528, "kfr"}, {0x1D529, "lfr"}, {0x1D52A, "mfr"}, {0x1D52B, "nfr"},
    {0x1D52C, "ofr"}, {0x1D52D, "pfr"}, {0x1D52E, "qfr"}, {0x1D52F, "rfr"}, {0x1D530, "sfr"},
    {0x1D531, "tfr"}, {0x1D532, "ufr"}, {0x1D533, "vfr"}, {0x1D534, "wfr"}, {0x1D535, "xfr"},
    {0x1D536, "yfr"}, {0x1D537, "zfr"}, {0x1D538, "Aopf"}, {0x1D539, "Bopf"}, {0x1D53B, "Dopf"},
    {0x1D53C, "Eopf"}, {0x1D53D, "Fopf"}, {0x1D53E, "Gopf"}, {0x1D540, "Iopf"}, {0x1D541, "Jopf"},
    {0x1D542, "Kopf"}, {0x1D543, "Lopf"}, {0x1D544, "Mopf"}, {0x1D546, "Oopf"}, {0x1D54A, "Sopf"},
    {0x1D54B, "Topf"}, {0x1D54C, "Uopf"}, {0x1D54D, "Vopf"}, {0x1D54E, "Wopf"}, {0x1D54F, "Xopf"},
    {0x1D550, "Yopf"}, {0x1D552, "aopf"}, {0x1D553, "bopf"}, {0x1D554, "copf"}, {0x1D555, "dopf"},
    {0x1D556, "eopf"}, {0x1D557, "fopf"}, {0x1D558, "gopf"}, {0x1D559, "hopf"}, {0x1D55A, "iopf"},
    {0x1D55B, "jopf"}, {0x1D55C, "kopf"}, {0x1D55D, "lopf"}, {0x1D55E, "mopf"}, {0x1D55F, "nopf"},
    {0x1D560, "oopf"}, {0x1D561, "popf"}, {0x1D562, "qopf"}, {0x1D563, "ropf"}, {0x1D564, "sopf"},
    {0x1D565, "topf"}, {0x1D566, "uopf"}, {0x1D567, "vopf"}, {0x1D568, "wopf"}, {0x1D569, "xopf"},
    {0x1D56A, "yopf"}, {0x1D56B, "zopf"},
};
constexpr HtmlEntityPair htmlEntityPairs[] = {
    {0x3C, 0x20D2, "nvlt"}, {0x3D, 0x20E5, "bne"}, {0x3E, 0x20D2, "nvgt"}, {0x66, 0x6A, "fjlig"},
    {0x205F, 0x200A, "ThickSpace"}, {0x219D, 0x338, "nrarrw"}, {0x2202, 0x338, "npart"},
    {0x2220, 0x20D2, "nang"}, {0x2229, 0xFE00, "caps"}, {0x222A, 0xFE00, "cups"},
    {0x223C, 0x20D2, "nvsim"}, {0x223D, 0x331, "race"}, {0x223E, 0x333, "acE"},
    {0x2242, 0x338, "nesim"}, {0x224B, 0x338, "napid"}, {0x224D, 0x20D2, "nvap"},
    {0x224E, 0x338, "nbump"}, {0x224F, 0x338, "nbumpe"}, {0x2250, 0x338, "nedot"},
    {0x2261, 0x20E5, "bnequiv"}, {0x2264, 0x20D2, "nvle"}, {0x2265, 0x20D2, "nvge"},
    {0x2266, 0x338, "nlE"}, {0x2267, 0x338, "ngE"}, {0x2268, 0xFE00, "lvnE"},
    {0x2269, 0xFE00, "gvnE"}, {0x226A, 0x338, "nLtv"}, {0x226A, 0x20D2, "nLt"},
    {0x226B, 0x338, "nGtv"}, {0x226B, 0x20D2, "nGt"}, {0x227F, 0x338, "NotSucceedsTilde"},
    {0x2282, 0x20D2, "vnsub"}, {0x2283, 0x20D2, "vnsup"}, {0x228A, 0xFE00, "vsubne"},
    {0x228B, 0xFE00, "vsupne"}, {0x228F, 0x338, "NotSquareSubset"},
    {0x2290, 0x338, "NotSquareSuperset"}, {0x2293, 0xFE00, "sqcaps"}, {0x2294, 0xFE00, "sqcups"},
    {0x22B4, 0x20D2, "nvltrie"}, {0x22B5, 0x20D2, "nvrtrie"}, {0x22D8, 0x338, "nLl"},
    {0x22D9, 0x338, "nGg"}, {0x22DA, 0xFE00, "lesg"}, {0x22DB, 0xFE00, "gesl"},
    {0x22F5, 0x338, "notindot"}, {0x22F9, 0x338, "notinE"}, {0x2933, 0x338, "nrarrc"},
    {0x29CF, 0x338, "NotLeftTriangleBar"}, {0x29D0, 0x338, "NotRightTriangleBar"},
    {0x2A6D, 0x338, "ncongdot"}, {0x2A70, 0x338, "napE"}, {0x2A7D, 0x338, "nles"},
    {0x2A7E, 0x338, "nges"}, {0x2AA1, 0x338, "NotNestedLessLess"},
    {0x2AA2, 0x338, "NotNestedGreaterGreater"}, {0x2AAC, 0xFE00, "smtes"},
    {0x2AAD, 0xFE00, "lates"}, {0x2AAF, 0x338, "npre"}, {0x2AB0, 0x338, "nsce"},
    {0x2AC5, 0x338, "nsubE"}, {0x2AC6, 0x338, "nsupE"}, {0x2ACB, 0xFE00, "vsubnE"},
    {0x2ACC, 0xFE00, "vsupnE"}, {0x2AFD, 0x20E5, "nparsl"},
};

constexpr bool entitiesSorted() {
    for (size_t i = 1; i < sizeof htmlEntities / sizeof htmlEntities[0]; i++) {
        if (htmlEntities[i - 1].cp >= htmlEntities[i].cp) return false;
    }
    for (size_t i = 1; i < sizeof htmlEntityPairs / sizeof htmlEntityPairs[0]; i++) {
        const HtmlEntityPair &a = htmlEntityPairs[i - 1], &b = htmlEntityPairs[i];
        if (a.cp1 > b.cp1 || (a.cp1 == b.cp1 && a.cp2 >= b.cp2)) return false;
    }
    return true;
}
static_assert(entitiesSorted(), "entity tables must be sorted for binary search");

} // namespace

const char *tcldom_htmlEntityName(int cp, int next, int *pair) {
    *pair = 0;
    if (next >= 0) {
        const HtmlEntityPair *end = htmlEntityPairs + sizeof htmlEntityPairs / sizeof htmlEntityPairs[0];
        const HtmlEntityPair *p = std::lower_bound(
            htmlEntityPairs, end, cp, [](const HtmlEntityPair &e, int c) { return e.cp1 < c; });
        for (; p < end && p->cp1 == cp; p++) {
            if (p->cp2 == next) {
                *pair = 1;
                return p->name;
            }
        }
    }
    const HtmlEntity *end = htmlEntities + sizeof htmlEntities / sizeof htmlEntities[0];
    const HtmlEntity *e = std::lower_bound(
        htmlEntities, end, cp, [](const HtmlEntity &x, int c) { return x.cp < c; });
    return e < end && e->cp == cp ? e->name : nullptr;
}
