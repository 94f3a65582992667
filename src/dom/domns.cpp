/*
 * domns.cpp --
 *
 *	Namespaces: the per-document table of (prefix, URI) entries, prefix and
 *	URI lookups over the declaration attributes in scope, qualified name
 *	splitting, namespace-aware creation of elements and attributes, and the
 *	declarations a moved or copied node needs.
 *
 *	Declarations are ordinary attributes flagged IS_NS_DECLARATION that form
 *	the leading run of an element's attribute list; every function here that
 *	adds one inserts it after that run, and lookups scan only that run.
 */

#include "dom/domint.h"

#include <string_view>

/* =========================================================================
 * Small helpers
 * ========================================================================= */

namespace {

inline const char *orEmpty(const char *s) { return s ? s : ""; }

/* The element whose declarations are in scope for node (attributes and
 * non-elements look from their parent). */
domNode *scopeElement(domNode *node) {
    if (!node) return nullptr;
    if (node->nodeType == ATTRIBUTE_NODE) return coerceToAttrNode(node)->parentNode;
    if (node->nodeType != ELEMENT_NODE) return node->parentNode;
    return node;
}

/* True when the declaration attribute attr declares prefix. */
bool declares(const domAttrNode *attr, std::string_view prefix) {
    std::string_view name(attr->nodeName);
    if (prefix.empty()) return name == "xmlns";
    return name.size() == prefix.size() + 6 && name.compare(0, 6, "xmlns:") == 0 &&
           name.substr(6) == prefix;
}

void appendAttr(domNode *element, domAttrNode *attr) {
    domAttrNode **pp = &element->firstAttr;
    while (*pp) pp = &(*pp)->nextSibling;
    attr->nextSibling = nullptr;
    *pp = attr;
}

/* Adds the declaration of ns (named "xmlns" or "xmlns:" + prefix) to
 * element, after its existing declarations. */
domAttrNode *addDeclaration(domNode *element, domNS *ns) {
    Tcl_DString name;
    Tcl_DStringInit(&name);
    if (ns->prefix[0]) {
        Tcl_DStringAppend(&name, "xmlns:", 6);
        Tcl_DStringAppend(&name, ns->prefix, -1);
    } else {
        Tcl_DStringAppend(&name, "xmlns", 5);
    }
    domAttrNode *attr = domNewAttr(element, Tcl_DStringValue(&name), ns->uri, strlen(ns->uri));
    Tcl_DStringFree(&name);
    attr->nodeFlags = IS_NS_DECLARATION;
    attr->namespaceIndex = ns->index;
    domInsertAfterDeclarations(element, attr);
    return attr;
}

/* The document's entry for the xml prefix (always present). */
domNS *xmlNamespace(domDocument *doc) {
    domNode *root = doc->rootNode;
    if (root) {
        for (domAttrNode *a = root->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION);
             a = a->nextSibling) {
            if (declares(a, "xml")) return domGetNamespaceByIndex(doc, a->namespaceIndex);
        }
    }
    return domNewNamespace(doc, "xml", XML_NAMESPACE);
}

/* Lookup of a prefix given as a view (no NUL needed). */
domNS *lookupPrefix(domNode *node, std::string_view prefix) {
    domNode *el = scopeElement(node);
    if (!el) return nullptr;
    domDocument *doc = el->ownerDocument;
    for (; el; el = el->parentNode) {
        for (domAttrNode *a = el->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION);
             a = a->nextSibling) {
            if (declares(a, prefix)) return domGetNamespaceByIndex(doc, a->namespaceIndex);
        }
    }
    if (prefix == "xml") return xmlNamespace(doc);
    return nullptr;
}

/* Replaces the value of an existing attribute, keeping the ID table in
 * step: an entry is moved only when it maps to this element. */
void replaceValue(domAttrNode *attr, const char *value) {
    domNode *el = attr->parentNode;
    domDocument *doc = el->ownerDocument;
    if ((attr->nodeFlags & IS_ID_ATTRIBUTE) && doc->idTable) {
        Tcl_HashEntry *h = Tcl_FindHashEntry(doc->idTable, attr->nodeValue);
        if (h && Tcl_GetHashValue(h) == el) {
            Tcl_DeleteHashEntry(h);
            int isNew;
            h = Tcl_CreateHashEntry(doc->idTable, value, &isNew);
            if (isNew) Tcl_SetHashValue(h, el);
        }
    }
    domSetAttrValue(attr, value, (int)strlen(value));
}

} /* namespace */

/* =========================================================================
 * Attribute helpers (shared with editing through domint.h)
 * ========================================================================= */

const char *domDeclaredPrefix(const domAttrNode *attr) {
    const char *name = attr->nodeName;
    return strncmp(name, "xmlns:", 6) == 0 ? name + 6 : "";
}

domAttrNode *domNewAttr(domNode *element, const char *name, const char *value, size_t length) {
    domAttrNode *attr = static_cast<domAttrNode *>(domAllocZero(sizeof(domAttrNode)));
    attr->nodeType = ATTRIBUTE_NODE;
    attr->nodeName = domInternAttributeName(element->ownerDocument, name);
    attr->nodeValue = domStrndup(value, length);
    attr->valueLength = (int)length;
    attr->parentNode = element;
    return attr;
}

void domInsertAfterDeclarations(domNode *element, domAttrNode *attr) {
    domAttrNode **pp = &element->firstAttr;
    while (*pp && ((*pp)->nodeFlags & IS_NS_DECLARATION)) pp = &(*pp)->nextSibling;
    attr->nextSibling = *pp;
    *pp = attr;
}

/* =========================================================================
 * The namespace table
 * ========================================================================= */

/* Finds the entry (prefix, uri) or appends a new one; a null prefix always
 * appends. */
domNS *domNewNamespace(domDocument *doc, const char *prefix, const char *uri) {
    if (prefix) {
        domNS *ns = domLookupNamespace(doc, prefix, uri);
        if (ns) return ns;
    }
    if (doc->lastNamespaceIndex + 1 >= doc->namespaceCapacity) {
        doc->namespaceCapacity *= 2;
        doc->namespaces = static_cast<domNS **>(
            domRealloc(doc->namespaces, sizeof(domNS *) * (size_t)doc->namespaceCapacity));
    }
    domNS *ns = static_cast<domNS *>(domAlloc(sizeof(domNS)));
    ns->prefix = domStrdup(orEmpty(prefix));
    ns->uri = domStrdup(orEmpty(uri));
    doc->lastNamespaceIndex++;
    doc->namespaces[doc->lastNamespaceIndex] = ns;
    ns->index = doc->lastNamespaceIndex + 1;
    return ns;
}

/* The entry with exactly that prefix and URI, or null (null prefix: null). */
domNS *domLookupNamespace(domDocument *doc, const char *prefix, const char *uri) {
    if (!prefix) return nullptr;
    uri = orEmpty(uri);
    for (int i = 0; i <= doc->lastNamespaceIndex; i++) {
        domNS *ns = doc->namespaces[i];
        if (strcmp(ns->prefix, prefix) == 0 && strcmp(ns->uri, uri) == 0) return ns;
    }
    return nullptr;
}

/* =========================================================================
 * Names
 * ========================================================================= */

/* Splits qname at its first colon.  prefix is initialised here and receives
 * the whole prefix; returns 1 when there was a colon. */
int domSplitQName(const char *qname, Tcl_DString *prefix, const char **localName) {
    Tcl_DStringInit(prefix);
    const char *colon = strchr(qname, ':');
    if (!colon) {
        *localName = qname;
        return 0;
    }
    Tcl_DStringAppend(prefix, qname, (int)(colon - qname));
    *localName = colon + 1;
    return 1;
}

const char *domGetLocalName(const char *qname) {
    const char *colon = strchr(qname, ':');
    return colon ? colon + 1 : qname;
}

namespace {

/* The namespace entry of an element or attribute, or null (other nodes,
 * no namespace; declarations only when withDeclarations). */
domNS *namespaceEntry(domNode *node, bool withDeclarations) {
    if (!node) return nullptr;
    if (node->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *attr = coerceToAttrNode(node);
        if (!withDeclarations && (attr->nodeFlags & IS_NS_DECLARATION)) return nullptr;
        return domGetNamespaceByIndex(attr->parentNode->ownerDocument, attr->namespaceIndex);
    }
    if (node->nodeType != ELEMENT_NODE) return nullptr;
    return domGetNamespaceByIndex(node->ownerDocument, node->namespaceIndex);
}

} /* namespace */

/* URI of an element's namespace or of a non-declaration attribute's. */
const char *domNamespaceURI(domNode *node) {
    domNS *ns = namespaceEntry(node, false);
    return ns ? ns->uri : nullptr;
}

/* Prefix of the namespace entry of an element or attribute (declarations
 * included). */
const char *domNamespacePrefix(domNode *node) {
    domNS *ns = namespaceEntry(node, true);
    return ns ? ns->prefix : nullptr;
}

/* =========================================================================
 * Lookups
 * ========================================================================= */

/* The entry bound to prefix ("" = default namespace) at node, or null. */
domNS *domLookupPrefix(domNode *node, const char *prefix) {
    return lookupPrefix(node, std::string_view(orEmpty(prefix)));
}

/* URI bound to prefix: from the mappings first, then from the tree. */
const char *domLookupPrefixWithMappings(domNode *node, const char *prefix, char **mappings) {
    prefix = orEmpty(prefix);
    if (mappings) {
        for (char **m = mappings; m[0] && m[1]; m += 2) {
            if (strcmp(m[0], prefix) == 0) return m[1];
        }
    }
    domNS *ns = domLookupPrefix(node, prefix);
    return ns ? ns->uri : nullptr;
}

/* An in-scope declaration's entry whose URI is uri; only the innermost
 * default declaration counts. */
domNS *domLookupURI(domNode *node, const char *uri) {
    domNode *el = scopeElement(node);
    if (!el) return nullptr;
    uri = orEmpty(uri);
    domDocument *doc = el->ownerDocument;
    bool defaultSeen = false;
    for (; el; el = el->parentNode) {
        for (domAttrNode *a = el->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION);
             a = a->nextSibling) {
            bool isDefault = strcmp(a->nodeName, "xmlns") == 0;
            if (isDefault) {
                if (defaultSeen) continue;
                defaultSeen = true;
            }
            if (strcmp(a->nodeValue, uri) == 0) {
                return domGetNamespaceByIndex(doc, a->namespaceIndex);
            }
        }
    }
    return nullptr;
}

/* For the builder's declaration stack: true when the topmost entry with
 * that prefix binds it to uri. */
int domIsNamespaceInScope(domActiveNS *stack, int top, const char *prefix, const char *uri) {
    prefix = orEmpty(prefix);
    uri = orEmpty(uri);
    for (int i = top; i >= 0; i--) {
        if (strcmp(stack[i].ns->prefix, prefix) == 0) {
            return strcmp(stack[i].ns->uri, uri) == 0;
        }
    }
    return 0;
}

/* The attribute with that local name in the namespace uri ("" = none). */
domAttrNode *domGetAttributeNodeNS(domNode *element, const char *uri, const char *localName) {
    if (!element || element->nodeType != ELEMENT_NODE) return nullptr;
    uri = orEmpty(uri);
    domDocument *doc = element->ownerDocument;
    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        if (!uri[0]) {
            if (a->namespaceIndex == 0 && strcmp(a->nodeName, localName) == 0) return a;
            continue;
        }
        if (a->namespaceIndex == 0) continue;
        if (strcmp(domGetLocalName(a->nodeName), localName) != 0) continue;
        domNS *ns = domGetNamespaceByIndex(doc, a->namespaceIndex);
        if (ns && strcmp(ns->uri, uri) == 0) return a;
    }
    return nullptr;
}

/* =========================================================================
 * Adding declarations
 * ========================================================================= */

/* Makes entry (prefix, URI; null = no namespace) available at element,
 * adding a declaration when the binding in scope differs.  Returns the
 * entry now in scope, or null when nothing is needed. */
domNS *domAddNSToNode(domNode *element, domNS *entry) {
    domDocument *doc = element->ownerDocument;
    if (!entry) {
        domNS *def = domLookupPrefix(element, "");
        if (!def) return nullptr;
        if (!def->uri[0]) return def;
        domNS *ns = domNewNamespace(doc, "", "");
        addDeclaration(element, ns);
        return ns;
    }
    domNS *found = domLookupPrefix(element, entry->prefix);
    if (found && strcmp(found->uri, entry->uri) == 0) return found;
    if (!found && !entry->prefix[0] && !entry->uri[0]) return nullptr;
    domNS *ns = domNewNamespace(doc, entry->prefix, entry->uri);
    /* The xml prefix is bound implicitly everywhere. */
    if (strcmp(ns->prefix, "xml") == 0 && strcmp(ns->uri, XML_NAMESPACE) == 0) return ns;
    addDeclaration(element, ns);
    return ns;
}

/* Adds to 'to' every declaration in scope at 'from' that 'to' lacks. */
void domCopyNS(domNode *from, domNode *to) {
    domNode *start = scopeElement(from);
    for (domNode *el = start; el; el = el->parentNode) {
        for (domAttrNode *a = el->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION);
             a = a->nextSibling) {
            std::string_view prefix = domDeclaredPrefix(a);
            /* shadowed by a nearer declaration of the same prefix? */
            bool shadowed = false;
            for (domNode *n = start; n != el && !shadowed; n = n->parentNode) {
                for (domAttrNode *b = n->firstAttr; b && (b->nodeFlags & IS_NS_DECLARATION);
                     b = b->nextSibling) {
                    if (declares(b, prefix)) { shadowed = true; break; }
                }
            }
            if (shadowed) continue;
            domNS *ns = domGetNamespaceByIndex(el->ownerDocument, a->namespaceIndex);
            if (!ns) continue;
            domNS *have = lookupPrefix(to, prefix);
            if (have && strcmp(have->uri, ns->uri) == 0) continue;
            domAddNSToNode(to, ns);
        }
    }
}

/* =========================================================================
 * Namespace-aware creation
 * ========================================================================= */

/* A new element in the fragment list with the namespace (prefix of tagName,
 * uri); null for an unprefixed name with an empty uri. */
domNode *domNewElementNodeNS(domDocument *doc, const char *tagName, const char *uri) {
    uri = orEmpty(uri);
    const char *colon = strchr(tagName, ':');
    if (!colon && !uri[0]) return nullptr;
    domNode *node = domNewElementNode(doc, tagName);
    Tcl_DString prefix;
    const char *local;
    domSplitQName(tagName, &prefix, &local);
    domNS *ns = domNewNamespace(doc, Tcl_DStringValue(&prefix), uri);
    Tcl_DStringFree(&prefix);
    node->namespaceIndex = ns->index;
    return node;
}

/* A new element appended as last child of parent, in the namespace uri (or
 * in none), with the declaration it needs. */
domNode *domAppendNewElementNode(domNode *parent, const char *tagName, const char *uri) {
    if (!parent) return nullptr;
    domDocument *doc = parent->ownerDocument;
    domNode *node = domAppendElementNamed(parent, tagName);
    /* Lookups walk parentNode; under the root node the walk starts and ends
     * at the new element. */

    if (uri && uri[0]) {
        Tcl_DString prefix;
        const char *local;
        domSplitQName(tagName, &prefix, &local);
        domNS *ns = domLookupPrefix(node, Tcl_DStringValue(&prefix));
        if (!ns || strcmp(ns->uri, uri) != 0) {
            ns = domNewNamespace(doc, Tcl_DStringValue(&prefix), uri);
            addDeclaration(node, ns);
        }
        Tcl_DStringFree(&prefix);
        node->namespaceIndex = ns->index;
    } else {
        domNS *def = domLookupPrefix(node, "");
        if (def) {
            if (def->uri[0]) {
                def = domNewNamespace(doc, "", "");
                addDeclaration(node, def);
            }
            node->namespaceIndex = def->index;
        }
    }
    return node;
}

/* Sets an attribute with namespace awareness; null when the name and uri
 * do not fit together (see the callers' messages). */
domAttrNode *domSetAttributeNS(domNode *element, const char *qualifiedName, const char *value,
                               const char *uri, int createNSIfNeeded) {
    if (!element || element->nodeType != ELEMENT_NODE) return nullptr;
    domDocument *doc = element->ownerDocument;
    uri = orEmpty(uri);
    std::string_view qname(qualifiedName);
    size_t colon = qname.find(':');

    if (colon == std::string_view::npos) {
        if (uri[0]) return nullptr;
        if (qname != "xmlns") {
            for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
                if (a->namespaceIndex == 0 && qname == a->nodeName) {
                    replaceValue(a, value);
                    return a;
                }
            }
            domAttrNode *attr = domNewAttr(element, qualifiedName, value, strlen(value));
            appendAttr(element, attr);
            return attr;
        }
        /* default namespace declaration */
        domNS *def = domLookupPrefix(element, "");
        if (def && strcmp(def->uri, value) == 0) return nullptr;
    }

    std::string_view prefix = colon == std::string_view::npos ? std::string_view()
                                                              : qname.substr(0, colon);
    bool isDecl = qname == "xmlns" || prefix == "xmlns";
    if (isDecl) {
        if (uri[0]) return nullptr;
        /* the declared prefix is the tail of the name: NUL-terminated */
        const char *declared = prefix.empty() ? "" : qualifiedName + colon + 1;
        domNS *ns = domNewNamespace(doc, declared, value);
        for (domAttrNode *a = element->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION);
             a = a->nextSibling) {
            if (qname == a->nodeName) {
                replaceValue(a, value);
                /* keep the declaration's entry in step with its value */
                a->namespaceIndex = ns->index;
                return a;
            }
        }
        domAttrNode *attr = domNewAttr(element, qualifiedName, value, strlen(value));
        attr->nodeFlags = IS_NS_DECLARATION;
        attr->namespaceIndex = ns->index;
        domInsertAfterDeclarations(element, attr);
        return attr;
    }

    if (!uri[0]) {
        if (prefix != "xml") return nullptr;
        uri = XML_NAMESPACE;
    }
    if (prefix.empty()) return nullptr;
    std::string_view local = qname.substr(colon + 1);

    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        if (a->namespaceIndex == 0 || (a->nodeFlags & IS_NS_DECLARATION)) continue;
        if (local != domGetLocalName(a->nodeName)) continue;
        domNS *ns = domGetNamespaceByIndex(doc, a->namespaceIndex);
        if (ns && strcmp(ns->uri, uri) == 0) {
            replaceValue(a, value);
            return a;
        }
    }
    domNS *ns = lookupPrefix(element, prefix);
    if (!ns || strcmp(ns->uri, uri) != 0) {
        Tcl_DString name;
        Tcl_DStringInit(&name);
        Tcl_DStringAppend(&name, "xmlns:", 6);
        Tcl_DStringAppend(&name, prefix.data(), (int)prefix.size());
        ns = domNewNamespace(doc, Tcl_DStringValue(&name) + 6, uri);
        if (createNSIfNeeded) domSetAttributeNS(element, Tcl_DStringValue(&name), uri, nullptr, 0);
        Tcl_DStringFree(&name);
    }
    domAttrNode *attr = domNewAttr(element, qualifiedName, value, strlen(value));
    attr->namespaceIndex = ns->index;
    appendAttr(element, attr);
    return attr;
}

/* Gives the root node its xmlns:xml declaration (creating or finding the
 * xml entry of the table). */
domAttrNode *domCreateXMLNamespaceNode(domNode *rootNode) {
    domNS *ns = domNewNamespace(rootNode->ownerDocument, "xml", XML_NAMESPACE);
    domAttrNode *attr = domNewAttr(rootNode, "xmlns:xml", XML_NAMESPACE, strlen(XML_NAMESPACE));
    attr->nodeFlags = IS_NS_DECLARATION;
    attr->namespaceIndex = ns->index;
    domInsertAfterDeclarations(rootNode, attr);
    return attr;
}

/* =========================================================================
 * The reserved prefixes and namespaces
 * ========================================================================= */

const char *domCheckNSBinding(const char *prefix, size_t prefixLen, const char *uri) {
    std::string_view p(prefix, prefixLen);
    std::string_view u(orEmpty(uri));
    if (p == "xmlns") return "The prefix \"xmlns\" is reserved and cannot be bound";
    if (u.empty()) return nullptr;
    if (p == "xml") {
        if (u == XML_NAMESPACE) return nullptr;
        return "The prefix \"xml\" cannot be bound to a namespace other than "
               XML_NAMESPACE;
    }
    if (u == XML_NAMESPACE) return "Only the prefix \"xml\" can be bound to " XML_NAMESPACE;
    if (u == XMLNS_NAMESPACE) return "No prefix can be bound to " XMLNS_NAMESPACE;
    return nullptr;
}

const char *domCheckNSElementName(const char *qname, const char *uri) {
    const char *colon = strchr(qname, ':');
    size_t prefixLen = colon ? (size_t)(colon - qname) : 0;
    return domCheckNSBinding(qname, prefixLen, uri);
}

const char *domCheckNSAttribute(const char *qname, const char *value, const char *uri) {
    std::string_view q(qname);
    uri = orEmpty(uri);
    if (!uri[0]) {
        if (q == "xmlns") return domCheckNSBinding("", 0, value);
        if (q.compare(0, 6, "xmlns:") != 0) return nullptr;
        if (!orEmpty(value)[0]) return "Missing URI in Namespace declaration";
        return domCheckNSBinding(qname + 6, q.size() - 6, value);
    }
    size_t colon = q.find(':');
    if (colon == std::string_view::npos || colon == 0) return nullptr;
    if (q.compare(0, colon, "xmlns") == 0) return nullptr;
    return domCheckNSBinding(qname, colon, uri);
}
