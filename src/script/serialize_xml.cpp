/*
 * serialize_xml.cpp --
 *
 *	The XML and canonical XML serializers (the methods asXML and
 *	asCanonicalXML of documents and nodes) and the character escaper shared
 *	by every markup serializer.
 *
 *	Both walks are iterative (they climb back through parentNode and keep
 *	at most a byte per open element), so the depth of a tree is bounded
 *	only by memory.  They are templates over the sink: the result value or
 *	a channel.
 */

#include "script/serialize.h"

#include <algorithm>
#include <type_traits>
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
     * sections; an element, comment or PI child was seen; its content is
     * written as it stands (-noMixedIndent and a text child). */
    enum : unsigned char { CDATA_CHILDREN = 1, MARKUP_CHILD = 2, AS_IS = 4 };

    Sink                      &out;
    const XmlSettings         &set;
    int                        flags;
    tcldom_Escaper             textEsc;
    tcldom_Escaper             attrEsc;
    domDocument               *doc;
    Tcl_HashTable             *cdataTable;
    tcldom_ScratchArray<unsigned char> open;
    size_t                     asIs = 0;   /* open elements written as they stand */

    /* Line breaks and indentation are written: an indent is set and no
     * enclosing element is written as it stands. */
    bool indenting() const { return set.indent != -1 && asIs == 0; }

    void newline() {
        if (indenting()) out.putc('\n');
    }

    /* With -noMixedIndent: an element with a text or CDATA child, whose
     * content no line break or indentation may be added to. */
    bool keepsContent(domNode *element) const {
        if (!(flags & SERIALIZE_NO_MIXED_INDENT)) return false;
        for (domNode *c = element->firstChild; c; c = c->nextSibling) {
            if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) return true;
        }
        return false;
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
            tcldom_PutExternalId(out, info->publicId, info->systemId);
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
                putCDataContent(out, domTextValue(t), (size_t)t->valueLength);
                out.put("]]>", 3);
            } else if (t->nodeFlags & DISABLE_OUTPUT_ESCAPING) {
                tcldom_PutTclForm(out, domTextValue(t), (size_t)t->valueLength);
            } else {
                textEsc.escape(out, domTextValue(t), (size_t)t->valueLength);
            }
            return;
        }
        case CDATA_SECTION_NODE: {
            domTextNode *t = coerceToTextNode(node);
            out.put("<![CDATA[", 9);
            putCDataContent(out, domTextValue(t), (size_t)t->valueLength);
            out.put("]]>", 3);
            return;
        }
        case COMMENT_NODE: {
            domTextNode *t = coerceToTextNode(node);
            if (indenting() && doIndent) indentation(level);
            out.put("<!--", 4);
            tcldom_PutTclForm(out, domTextValue(t), (size_t)t->valueLength);
            out.put("-->", 3);
            newline();
            return;
        }
        case PROCESSING_INSTRUCTION_NODE: {
            domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(node);
            if (indenting() && doIndent) indentation(level);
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
        bool indented = indenting() && doIndent;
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
                    unsigned char state = isCDataElement(node) ? CDATA_CHILDREN : 0;
                    if (keepsContent(node)) {
                        state |= AS_IS;
                        asIs++;
                    }
                    if (isMarkupNode(node->firstChild)) newline();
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
                if (state & AS_IS) asIs--;
                if ((state & MARKUP_CHILD) && !(state & AS_IS) && indenting()) {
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
        /* An addition of ours, matched whole and kept out of the table so
         * that the option list of the "bad option" message stays the
         * standard one. */
        if (strcmp(Tcl_GetString(objv[i]), "-noMixedIndent") == 0) {
            set->flags |= SERIALIZE_NO_MIXED_INDENT;
            continue;
        }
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
 *       ?-noEmptyElementTag? ?-escapeCR? ?-escapeTab? ?-noMixedIndent? */
TCLDOM_METHOD(tcldom_m_asXML) {
    Tcl_Interp *interp = ctx->interp;
    XmlSettings set;
    Tcl_Channel chan;
    if (parseAsXMLOptions(interp, ctx->isDoc != 0, objc, objv, &set, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    if (set.encString) Tcl_IncrRefCount(set.encString);
    int rc = tcldom_serializeTo(interp, chan, [&](auto &out) {
        XmlWriter<std::remove_reference_t<decltype(out)>> w(out, set, ctx->doc);
        w.write(ctx->node, ctx->isDoc != 0);
    });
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
    tcldom_ScratchArray<Binding>    bindings;   /* namespace bindings in effect */
    tcldom_ScratchArray<CanonAttr>  attrs;      /* the element being written */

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
                    const char *prefix = domDeclaredPrefix(attr);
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
                    const char *prefix = domDeclaredPrefix(attr);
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
            textEsc.escape(out, domTextValue(t), (size_t)t->valueLength);
            return;
        }
        case COMMENT_NODE: {
            if (!comments) return;
            domTextNode *t = coerceToTextNode(node);
            out.put("<!--", 4);
            tcldom_PutTclForm(out, domTextValue(t), (size_t)t->valueLength);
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
    return tcldom_serializeTo(interp, chan, [&](auto &out) {
        CanonWriter<std::remove_reference_t<decltype(out)>> w(out, comments != 0);
        w.write(ctx->node);
    });
}
