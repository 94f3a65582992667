/*
 * domhtml5.cpp --
 *
 *	"dom parse -html5": gumbo parses the text as HTML5 and its tree is
 *	converted into a document.  The conversion decides which nodes
 *	survive, the names and namespaces of elements and attributes, the
 *	values of attributes written without one, and which elements carry an
 *	ID.  It never fails: nodes the DOM cannot represent are dropped.
 *
 *	gumbo runs with a copy of its default options that keeps no error
 *	records (with them it stores a copy of the open-element stack per
 *	error, which grows without bound on broken pages) and with an
 *	allocator of ours: the whole tree is released at once afterwards,
 *	since gumbo's own release recurses over the tree and deep input would
 *	exhaust the stack.  The conversion itself walks gumbo's tree with an
 *	explicit stack.
 */

#include "formats/markupint.h"

#include <gumbo.h>
#include <cstdlib>

namespace {

const char XHTML_NS[] = "http://www.w3.org/1999/xhtml";
const char SVG_NS[] = "http://www.w3.org/2000/svg";
const char MATHML_NS[] = "http://www.w3.org/1998/Math/MathML";
const char XLINK_NS[] = "http://www.w3.org/1999/xlink";
static_assert(sizeof XHTML_NS - 1 == 28 && sizeof SVG_NS - 1 == 26 &&
              sizeof MATHML_NS - 1 == 34 && sizeof XLINK_NS - 1 == 28,
              "namespace names");

/* =========================================================================
 * gumbo's memory
 *
 * gumbo allocates and frees many small blocks and never reallocates.
 * Small blocks are carved from large chunks and recycled through one free
 * list per size class; larger ones come from malloc and are kept on a
 * list.  Releasing the heap frees the chunks and the large blocks, so
 * gumbo's tree goes in a loop over chunks instead of a walk over the tree.
 * ========================================================================= */

enum : size_t {
    HEAP_ALIGN = 16,
    HEAP_CLASSES = 32,                          /* payloads up to 512 bytes */
    HEAP_SMALL = HEAP_CLASSES * HEAP_ALIGN,
    HEAP_CHUNK = 1 << 20
};

/* In front of every block; class 0 marks a large block. */
struct alignas(16) BlockHeader {
    size_t unused;
    size_t sizeClass;
};
/* In front of the header of a large block. */
struct alignas(16) LargeLinks {
    LargeLinks *prev;
    LargeLinks *next;
};
struct HeapChunk {
    HeapChunk *next;
};

struct GumboHeap {
    char       *ptr = nullptr;
    char       *end = nullptr;
    HeapChunk  *chunks = nullptr;
    void       *freeLists[HEAP_CLASSES + 1] = {};
    LargeLinks  large;

    GumboHeap() { large.prev = large.next = &large; }
    GumboHeap(const GumboHeap &) = delete;
    GumboHeap &operator=(const GumboHeap &) = delete;
    ~GumboHeap() {
        for (LargeLinks *l = large.next; l != &large;) {
            LargeLinks *next = l->next;
            free(l);
            l = next;
        }
        while (chunks) {
            HeapChunk *next = chunks->next;
            free(chunks);
            chunks = next;
        }
    }
};

[[noreturn]] void heapExhausted() {
    /* as everywhere else in the DOM: out of memory ends the process */
    DOM_PANIC("unable to allocate memory for the HTML5 parse");
}

void *heapAlloc(void *userdata, size_t size) {
    auto *heap = static_cast<GumboHeap *>(userdata);
    if (size <= HEAP_SMALL) {
        size_t cls = size ? (size + HEAP_ALIGN - 1) / HEAP_ALIGN : 1;
        void *block = heap->freeLists[cls];
        if (block) {
            heap->freeLists[cls] = *static_cast<void **>(block);
            return block;
        }
        size_t need = sizeof(BlockHeader) + cls * HEAP_ALIGN;
        if ((size_t)(heap->end - heap->ptr) < need) {
            auto *chunk = static_cast<HeapChunk *>(malloc(HEAP_CHUNK));
            if (!chunk) heapExhausted();
            chunk->next = heap->chunks;
            heap->chunks = chunk;
            heap->ptr = reinterpret_cast<char *>(chunk) + HEAP_ALIGN;
            heap->end = reinterpret_cast<char *>(chunk) + HEAP_CHUNK;
        }
        auto *h = reinterpret_cast<BlockHeader *>(heap->ptr);
        heap->ptr += need;
        h->sizeClass = cls;
        return h + 1;
    }
    auto *l = static_cast<LargeLinks *>(malloc(sizeof(LargeLinks) + sizeof(BlockHeader) + size));
    if (!l) heapExhausted();
    l->next = heap->large.next;
    l->prev = &heap->large;
    heap->large.next->prev = l;
    heap->large.next = l;
    auto *h = reinterpret_cast<BlockHeader *>(l + 1);
    h->sizeClass = 0;
    return h + 1;
}

void heapFree(void *userdata, void *ptr) {
    if (!ptr) return;
    auto *heap = static_cast<GumboHeap *>(userdata);
    BlockHeader *h = static_cast<BlockHeader *>(ptr) - 1;
    if (h->sizeClass) {
        *static_cast<void **>(ptr) = heap->freeLists[h->sizeClass];
        heap->freeLists[h->sizeClass] = ptr;
        return;
    }
    auto *l = reinterpret_cast<LargeLinks *>(h) - 1;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    free(l);
}

/* =========================================================================
 * The conversion
 * ========================================================================= */

struct Frame {
    GumboNode *gumbo;
    unsigned   next;     /* the next child to convert */
    domNode   *parent;
};

struct Converter {
    domDocument            *doc;
    const domBuildOptions *opt;
    markupNameMap           elementNames;   /* names of unknown tags */
    markupNameMap           attributeNames;
    markupBuffer            name;           /* a lower-cased written name */
    const char             *tagNames[GUMBO_TAG_LAST] = {};  /* interned names of known tags */
    int                     nsIndex[3] = {0, 0, 0};         /* HTML, SVG, MathML */
    Frame                  *stack = nullptr;
    size_t                  depth = 0;
    size_t                  cap = 0;

    Converter(domDocument *d, const domBuildOptions *o)
        : doc(d), opt(o), elementNames(d, &d->elementNameTable, nullptr),
          attributeNames(d, &d->attributeNameTable, nullptr) {}
    ~Converter() { domFree(stack); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    void run(GumboNode *document);

  private:
    void push(GumboNode *g, domNode *parent) {
        if (depth == cap) {
            cap = cap ? cap * 2 : 64;
            stack = static_cast<Frame *>(domRealloc(stack, sizeof(Frame) * cap));
        }
        stack[depth].gumbo = g;
        stack[depth].next = 0;
        stack[depth].parent = parent;
        depth++;
    }

    /* The written name s[0..n) lower-cased (ASCII letters, as HTML
     * does) into name; null when it is no XML Name. */
    const char *writtenName(const char *s, size_t n) {
        name.len = 0;
        name.reserve(n);
        for (size_t i = 0; i < n; i++) name.data[i] = (char)markupLower((unsigned char)s[i]);
        name.len = n;
        name.terminate();
        if (!n || memchr(name.data, '\0', n) || !domIsNAME(name.data)) return nullptr;
        return name.data;
    }

    const char *elementName(GumboElement *el);
    int namespaceOf(GumboNamespaceEnum ns);
    void attributes(domNode *node, GumboElement *el);
    domNode *element(domNode *parent, GumboNode *g);
    void leaf(domNode *parent, GumboNode *g);
};

const char *Converter::elementName(GumboElement *el) {
    if (el->tag < GUMBO_TAG_UNKNOWN) {
        const char *&cached = tagNames[el->tag];
        if (!cached) {
            const char *n = gumbo_normalized_tagname(el->tag);
            if (n && *n && domIsNAME(n)) cached = domInternElementName(doc, n);
        }
        if (cached) return cached;
    }
    GumboStringPiece piece = el->original_tag;
    if (!piece.data || !piece.length) return nullptr;
    gumbo_tag_from_original_text(&piece);
    if (!piece.data || !writtenName(piece.data, piece.length)) return nullptr;
    uint32_t i = elementNames.intern(name.data, name.len, markupHash(name.data, name.len));
    return elementNames.entries[i].name;
}

int Converter::namespaceOf(GumboNamespaceEnum ns) {
    int k = ns == GUMBO_NAMESPACE_SVG ? 1 : ns == GUMBO_NAMESPACE_MATHML ? 2 : 0;
    if (!nsIndex[k]) {
        static const char *const uris[3] = {XHTML_NS, SVG_NS, MATHML_NS};
        nsIndex[k] = domNewNamespace(doc, "", uris[k])->index;
    }
    return nsIndex[k];
}

/* The attributes of el, in gumbo's order. */
void Converter::attributes(domNode *node, GumboElement *el) {
    domAttrNode **tail = &node->firstAttr;
    bool htmlElement = el->tag_namespace == GUMBO_NAMESPACE_HTML;
    for (unsigned i = 0; i < el->attributes.length; i++) {
        auto *a = static_cast<GumboAttribute *>(el->attributes.data[i]);
        /* gumbo points the value of a bare attribute at its name */
        bool bare = a->original_name.length && a->original_value.data == a->original_name.data &&
                    a->original_value.length == a->original_name.length;
        if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE) {
            const char *value = bare ? a->name : a->value;
            size_t nlen = strlen(a->name);
            if (!opt->ignoreXMLNS && htmlElement && strcmp(a->name, "xmlns") == 0 &&
                strcmp(value, XHTML_NS) != 0) {
                /* it would move the element into another namespace */
                continue;
            }
            uint32_t ai = attributeNames.intern(a->name, nlen, markupHash(a->name, nlen));
            size_t vlen = strlen(value);
            if (vlen > (size_t)INT_MAX - 1) vlen = (size_t)INT_MAX - 1;
            domAttrNode *attr = domNewAttrRecord(doc, value, (int)vlen);
            attr->nodeName = attributeNames.entries[ai].name;
            attr->parentNode = node;
            if (nlen == 2 && a->name[0] == 'i' && a->name[1] == 'd' &&
                domRegisterId(doc, node, attr->nodeValue)) {
                attr->nodeFlags |= IS_ID_ATTRIBUTE;
            }
            *tail = attr;
            tail = &attr->nextSibling;
            continue;
        }
        /* a namespaced attribute: its written name */
        if (!opt->ignoreXMLNS && a->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) continue;
        if (!writtenName(a->original_name.data, a->original_name.length)) continue;
        const char *qname = name.data;
        const char *value = bare ? qname : a->value;
        if (opt->ignoreXMLNS) {
            uint32_t ai = attributeNames.intern(qname, name.len, markupHash(qname, name.len));
            domAttrNode *attr = domNewAttrRecord(doc, value, (int)strlen(value));
            attr->nodeName = attributeNames.entries[ai].name;
            attr->parentNode = node;
            *tail = attr;
            tail = &attr->nextSibling;
            continue;
        }
        if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS) {
            const char *colon = strchr(qname, ':');
            /* a default declaration repeats or contradicts the element's
             * own namespace: never kept */
            if (!colon) continue;
            domNS *inScope = domLookupPrefix(node, colon + 1);
            if (inScope && strcmp(inScope->uri, value) == 0) continue;
            domSetAttributeNS(node, qname, value, nullptr, 1);
        } else {
            /* XLink; its prefix gets a declaration where none is in scope */
            domSetAttributeNS(node, qname, value, XLINK_NS, 1);
        }
        tail = &node->firstAttr;
        while (*tail) tail = &(*tail)->nextSibling;
    }
}

domNode *Converter::element(domNode *parent, GumboNode *g) {
    GumboElement *el = &g->v.element;
    const char *nodeName = elementName(el);
    if (!nodeName) return nullptr;
    domNode *node = domNewElementRecord(doc, 0);
    node->nodeName = nodeName;
    if (!opt->ignoreXMLNS) node->namespaceIndex = namespaceOf(el->tag_namespace);
    domLinkLastChild(parent, node);
    attributes(node, el);
    return node;
}

void Converter::leaf(domNode *parent, GumboNode *g) {
    domNodeType type;
    switch (g->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
        type = TEXT_NODE;
        break;
    case GUMBO_NODE_WHITESPACE:
        if (opt->ignoreWhiteSpaces) return;
        type = TEXT_NODE;
        break;
    case GUMBO_NODE_COMMENT:
        type = COMMENT_NODE;
        break;
    default:
        return;
    }
    const char *text = g->v.text.text;
    size_t n = strlen(text);
    if (n > (size_t)INT_MAX) n = (size_t)INT_MAX;
    domTextNode *t = domNewTextRecord(doc, type, text, (int)n, 0);
    domLinkLastChild(parent, asNode(t));
}

void Converter::run(GumboNode *document) {
    push(document, doc->rootNode);
    while (depth) {
        Frame &f = stack[depth - 1];
        GumboVector *children = f.gumbo->type == GUMBO_NODE_DOCUMENT
                                    ? &f.gumbo->v.document.children
                                    : &f.gumbo->v.element.children;
        if (f.next >= children->length) {
            depth--;
            continue;
        }
        auto *child = static_cast<GumboNode *>(children->data[f.next++]);
        domNode *parent = f.parent;
        if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
            domNode *node = element(parent, child);
            if (node && child->v.element.children.length) push(child, node);
        } else {
            leaf(parent, child);
        }
    }
}

} // namespace

/* =========================================================================
 * Entry point
 * ========================================================================= */

domDocument *domParseHTML5(const char *html, size_t length,
                           const domBuildOptions *options) {
    GumboHeap heap;
    GumboOptions gopt = kGumboDefaultOptions;
    gopt.max_errors = 0;
    gopt.allocator = heapAlloc;
    gopt.deallocator = heapFree;
    gopt.userdata = &heap;
    GumboOutput *out = gumbo_parse_with_options(&gopt, html, length);

    domDocument *doc = domCreateDoc(nullptr, 0);
    domDocInfo *info = domEnsureDocInfo(doc);
    GumboDocument *gdoc = &out->document->v.document;
    info->publicId = domStrdup(gdoc->public_identifier ? gdoc->public_identifier : "");
    info->systemId = domStrdup(gdoc->system_identifier ? gdoc->system_identifier : "");
    {
        Converter conv(doc, options);
        conv.run(out->document);
    }
    domSetDocumentElement(doc);
    /* gumbo's output goes with the heap */
    return doc;
}
