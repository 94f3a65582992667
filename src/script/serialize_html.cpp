/*
 * serialize_html.cpp --
 *
 *	The HTML serializer, the method asHTML of documents and nodes: HTML 4
 *	style markup with lower-cased tag and attribute names, no end tags for
 *	the empty elements of HTML, script and style content written raw,
 *	processing instructions closed by ">", and, on request, HTML named
 *	character references for every character that has one.
 *
 *	The walk is iterative (it climbs back through parentNode and keeps a
 *	byte per open element) and a template over the sink, like the XML
 *	serializer whose sinks and escaper it shares.
 */

#include "script/htmlcmd.h"
#include "script/serialize.h"

#include <string>
#include <type_traits>

namespace {

/* Elements written without an end tag. */
constexpr const char *emptyElements[] = {
    "area", "base", "basefont", "br", "col", "embed", "frame", "hr", "img", "input",
    "isindex", "keygen", "link", "meta", "param", "source", "track", "wbr",
};

/* Lower-cases ASCII letters of a NUL-terminated name into a buffer of its
 * own size when the name has any; otherwise the name itself is used. */
struct LowerName {
    char       *heap = nullptr;
    size_t      heapCap = 0;

    LowerName() = default;
    LowerName(const LowerName &) = delete;
    LowerName &operator=(const LowerName &) = delete;
    ~LowerName() { Tcl_Free(heap); }

    const char *of(const char *name) {
        const char *p = name;
        while (*p && !((unsigned char)(*p - 'A') < 26)) p++;
        if (!*p) return name;
        size_t len = strlen(name);
        if (len + 1 > heapCap) {
            heapCap = len + 1 < 64 ? 64 : len + 1;
            Tcl_Free(heap);
            heap = Tcl_Alloc((unsigned)heapCap);
        }
        for (size_t i = 0; i <= len; i++) {
            unsigned char c = (unsigned char)name[i];
            heap[i] = (char)((unsigned char)(c - 'A') < 26 ? c | 0x20 : c);
        }
        return heap;
    }
};

bool isEmptyElement(const char *lname) {
    for (const char *e : emptyElements) {
        if (strcmp(lname, e) == 0) return true;
    }
    return false;
}

bool isRawTextElement(const char *lname) {
    return strcmp(lname, "script") == 0 || strcmp(lname, "style") == 0;
}

/* Attributes whose values are URIs (HTML 4.01), by element. */
constexpr struct { const char *element, *attr; } uriAttributes[] = {
    {"a", "href"}, {"applet", "codebase"}, {"area", "href"}, {"base", "href"},
    {"blockquote", "cite"}, {"body", "background"}, {"del", "cite"}, {"form", "action"},
    {"frame", "longdesc"}, {"frame", "src"}, {"head", "profile"}, {"iframe", "longdesc"},
    {"iframe", "src"}, {"img", "longdesc"}, {"img", "src"}, {"img", "usemap"},
    {"input", "src"}, {"input", "usemap"}, {"ins", "cite"}, {"link", "href"},
    {"object", "classid"}, {"object", "codebase"}, {"object", "data"}, {"object", "usemap"},
    {"q", "cite"}, {"script", "src"},
};

bool isUriAttribute(const char *lelement, const char *lattr) {
    for (const auto &u : uriAttributes) {
        if (strcmp(u.attr, lattr) == 0 && strcmp(u.element, lelement) == 0) return true;
    }
    return false;
}

struct HtmlSettings {
    int  flags;            /* escaper flags of text */
    bool doctype;          /* -doctypeDeclaration (documents only) */
    bool onlyContents;
    bool breakLines;
    /* The document is the result of an XSLT transformation with the html
     * output method: non-ASCII characters and spaces in URI attribute
     * values are written as %HH of their UTF-8 bytes. */
    bool escapeURIs;
};

template <class Sink>
class HtmlWriter {
  public:
    HtmlWriter(Sink &out, const HtmlSettings &settings)
        : out(out), set(settings), textEsc(settings.flags),
          attrEsc(settings.flags | SERIALIZE_FOR_ATTR) {}

    /* Writes node or, when isDocument, the document of the root node. */
    void write(domNode *node, bool isDocument) {
        if (!isDocument) {
            tree(node, set.onlyContents);
            return;
        }
        if (set.doctype) doctype(node->ownerDocument);
        for (domNode *child = node->firstChild; child && !out.failed();
             child = child->nextSibling) {
            tree(child, false);
        }
    }

  private:
    /* Per open element: its text children are raw; a newline follows the
     * last child; the end tag is written. */
    enum : unsigned char { RAW_CHILDREN = 1, NEWLINE_AFTER = 2, END_TAG = 4 };

    Sink                       &out;
    const HtmlSettings         &set;
    tcldom_Escaper              textEsc;
    tcldom_Escaper              attrEsc;
    LowerName                   lower;
    tcldom_ScratchArray<unsigned char> open;

    void doctype(domDocument *doc) {
        domNode *de = doc->documentElement;
        if (!de || de->nodeType != ELEMENT_NODE) return;
        out.put("<!DOCTYPE ", 10);
        tcldom_PutName(out, de->nodeName);
        domDocInfo *info = doc->docInfo;
        if (info) {
            tcldom_PutExternalId(out, info->publicId, info->systemId);
            if (info->internalSubset) {
                out.put(" [", 2);
                tcldom_PutName(out, info->internalSubset);
                out.putc(']');
            }
        }
        out.put(">\n", 2);
    }

    void leaf(domNode *node, bool raw) {
        switch (node->nodeType) {
        case TEXT_NODE:
        case CDATA_SECTION_NODE: {
            domTextNode *t = coerceToTextNode(node);
            if (raw || (t->nodeFlags & DISABLE_OUTPUT_ESCAPING)) {
                tcldom_PutTclForm(out, domTextValue(t), (size_t)t->valueLength);
            } else {
                textEsc.escape(out, domTextValue(t), (size_t)t->valueLength);
            }
            return;
        }
        case COMMENT_NODE: {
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
            out.putc(' ');
            tcldom_PutTclForm(out, pi->dataValue, (size_t)pi->dataLength);
            out.putc('>');
            return;
        }
        default:
            return;
        }
    }

    void startTag(domNode *element, const char *lname) {
        out.putc('<');
        tcldom_PutName(out, lname);
        std::string elementName;
        if (set.escapeURIs) elementName = lname;
        for (domAttrNode *attr = element->firstAttr; attr; attr = attr->nextSibling) {
            out.putc(' ');
            const char *aname = lower.of(attr->nodeName);
            tcldom_PutName(out, aname);
            out.put("=\"", 2);
            if (set.escapeURIs && isUriAttribute(elementName.c_str(), aname)) {
                std::string v;
                for (int i = 0; i < attr->valueLength; i++) {
                    unsigned char c = (unsigned char)attr->nodeValue[i];
                    if (c >= 0x80 || c == ' ') {
                        static const char hex[] = "0123456789ABCDEF";
                        v += '%';
                        v += hex[c >> 4];
                        v += hex[c & 15];
                    } else {
                        v += (char)c;
                    }
                }
                attrEsc.escape(out, v.data(), v.size());
            } else {
                attrEsc.escape(out, attr->nodeValue, (size_t)attr->valueLength);
            }
            out.putc('"');
        }
        if (set.breakLines) out.putc('\n');
        out.putc('>');
    }

    void endTag(domNode *element) {
        out.put("</", 2);
        tcldom_PutName(out, lower.of(element->nodeName));
        out.putc('>');
    }

    /* Opens element: writes its start tag (unless tags is false) and
     * returns its state byte.  Line breaks around the children come with
     * the tags. */
    unsigned char openElement(domNode *element, bool tags) {
        const char *lname = lower.of(element->nodeName);
        if (tags) startTag(element, lname);
        lname = lower.of(element->nodeName);
        if (tags && isEmptyElement(lname)) return 0;
        unsigned char state = tags ? END_TAG : 0;
        if (isRawTextElement(lname)) state |= RAW_CHILDREN;
        domNode *first = element->firstChild;
        if (tags && first && first != domLastChild(element)) {
            if (first->nodeType != TEXT_NODE) out.putc('\n');
            if (domLastChild(element)->nodeType != TEXT_NODE) state |= NEWLINE_AFTER;
        }
        return state;
    }

    void closeElement(domNode *element, unsigned char state) {
        if (state & NEWLINE_AFTER) out.putc('\n');
        if (state & END_TAG) endTag(element);
    }

    /* Writes the subtree of top; with onlyContents, top's own tags are
     * left out. */
    void tree(domNode *top, bool onlyContents) {
        domNode *node = top;
        bool raw = false;
        for (;;) {
            if (out.failed()) return;
            if (node->nodeType == ELEMENT_NODE) {
                unsigned char state = openElement(node, !(node == top && onlyContents));
                if (node->firstChild) {
                    open.push(state);
                    raw = state & RAW_CHILDREN;
                    node = node->firstChild;
                    continue;
                }
                closeElement(node, state);
            } else {
                leaf(node, raw);
            }
            for (;;) {
                if (open.empty()) return;
                if (node->nextSibling) {
                    node = node->nextSibling;
                    raw = open.back() & RAW_CHILDREN;
                    break;
                }
                domNode *element = node->parentNode;
                unsigned char state = open.back();
                open.pop();
                closeElement(element, state);
                node = element;
            }
        }
    }
};

const char *const asHTMLOptions[] = {
    "-channel", "-escapeNonASCII", "-htmlEntities", "-doctypeDeclaration", "-onlyContents",
    "-breakLines", nullptr};
enum AsHTMLOption {
    O_CHANNEL, O_ESCAPENONASCII, O_HTMLENTITIES, O_DOCTYPEDECL, O_ONLYCONTENTS, O_BREAKLINES
};

#define ASHTML_USAGE                                                                      \
    "?-channel <channelId>? ?-escapeNonASCII? ?-htmlEntities? ?-doctypeDeclaration "      \
    "<boolean>? ?-onlyContents? ?-breakLines?"

/* Reads the options of asHTML from objv[2] on. */
int parseAsHTMLOptions(Tcl_Interp *interp, bool isDoc, int objc, Tcl_Obj *const objv[],
                       HtmlSettings *set, Tcl_Channel *chan) {
    set->flags = 0;
    set->doctype = false;
    set->onlyContents = false;
    set->breakLines = false;
    set->escapeURIs = false;
    *chan = nullptr;
    for (int i = 2; i < objc; i++) {
        int opt;
        if (Tcl_GetIndexFromObj(interp, objv[i], asHTMLOptions, "option", 0, &opt) != TCL_OK) {
            return TCL_ERROR;
        }
        bool hasValue = i + 1 < objc;
        switch ((AsHTMLOption)opt) {
        case O_CHANNEL: {
            static const char noChannel[] = "-channel must have a channeldID as argument";
            if (!hasValue) return tcldom_setError(interp, noChannel);
            Tcl_Obj *name = objv[++i];
            Tcl_Obj *notWritable =
                Tcl_ObjPrintf("channel \"%s\" wasn't opened for writing", Tcl_GetString(name));
            Tcl_IncrRefCount(notWritable);
            *chan = tcldom_writableChannel(interp, name, noChannel, Tcl_GetString(notWritable));
            Tcl_DecrRefCount(notWritable);
            if (!*chan) return TCL_ERROR;
            break;
        }
        case O_DOCTYPEDECL: {
            if (!isDoc) {
                return tcldom_setError(interp, "-doctypeDeclaration as flag to the method 'asHTML' is "
                                        "only allowed for domDocCmds");
            }
            if (!hasValue) {
                return tcldom_setError(interp,
                                "-doctypeDeclaration must have a boolean value as argument");
            }
            int b;
            if (Tcl_GetBooleanFromObj(interp, objv[++i], &b) != TCL_OK) return TCL_ERROR;
            set->doctype = b != 0;
            break;
        }
        case O_ESCAPENONASCII: set->flags |= SERIALIZE_ESCAPE_NON_ASCII; break;
        case O_HTMLENTITIES: set->flags |= SERIALIZE_HTML_ENTITIES; break;
        case O_ONLYCONTENTS: set->onlyContents = true; break;
        case O_BREAKLINES: set->breakLines = true; break;
        }
    }
    return TCL_OK;
}

} // namespace

/* <doc|node> asHTML ?-channel channelId? ?-escapeNonASCII? ?-htmlEntities?
 *     ?-doctypeDeclaration boolean? ?-onlyContents? ?-breakLines?
 * Writes the document or the subtree as HTML to the result or a channel. */
TCLDOM_METHOD(tcldom_asHTMLMethod) {
    Tcl_Interp *interp = ctx->interp;
    if (objc > 10) return tcldom_wrongArgs(interp, objv, ASHTML_USAGE);
    HtmlSettings set;
    Tcl_Channel chan;
    if (parseAsHTMLOptions(interp, ctx->isDoc != 0, objc, objv, &set, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    domDocInfo *info = ctx->node->ownerDocument->docInfo;
    set.escapeURIs = info && info->method && strcmp(info->method, "html") == 0;
    return tcldom_serializeTo(interp, chan, [&](auto &out) {
        HtmlWriter<std::remove_reference_t<decltype(out)>> w(out, set);
        w.write(ctx->node, ctx->isDoc != 0);
    });
}
