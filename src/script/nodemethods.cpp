/*
 * nodemethods.cpp --
 *
 *	The methods of node commands, in the order of the node method table,
 *	and the methods that document commands run on their root node (they
 *	are written once here and listed in both tables).
 */

#include "script/methods.h"

/* =========================================================================
 * Helpers
 * ========================================================================= */

namespace {

// The attribute methods that address one attribute by name report this for a text, comment or PI
// node. The listing methods, attributes and attributeNames, don't use it: they return success with
// no names for such a node.
const char *const kNotAnElement = "NOT_AN_ELEMENT : there are no attributes";

// Turns a failure code of the tree functions into the Tcl error of the method. Callers compare
// with OK first and come here with any other code, returning the result straight to the
// dispatcher.
int domError(Tcl_Interp *interp, int code) {
    return tcldom_setError(interp, domException2String(code));
}

/* After a successful edit of a child list: when that was the root node's
 * (a document method, or the root node reached by a handle), the document
 * element is recomputed. */
void editedChildren(tcldom_MethodCtx *ctx) {
    // The document element is picked from the top-level nodes, so an edit below any other parent
    // can't be seen here and is skipped. The editing methods call this after the tree function has
    // returned OK, never on a refused edit.
    if (ctx->node == ctx->doc->rootNode) domSetDocumentElement(ctx->doc);
}

/* "returns a node": the handle (or the empty string) as result, also
 * stored in the variable objv[varAt] when that word was given. */
int returnNode(tcldom_MethodCtx *ctx, domNode *node, int objc, Tcl_Obj *const objv[], int varAt) {
    // The variable is present when objc is greater than varAt: for "$n firstChild v" objc is 3 and
    // varAt 2, so v is set. Callers without a variable pass 0 as objc, because their objv[2] is a
    // handle, an id or an option and would otherwise be taken for a variable name.
    return tcldom_setInterpAndReturnVar(ctx->interp, node, objc > varAt,
                                        objc > varAt ? objv[varAt] : nullptr);
}

// Result of the attribute setters and removers: the element itself, which lets a script nest or
// chain the calls. No variable is ever written.
int returnSelf(tcldom_MethodCtx *ctx) {
    return tcldom_setInterpAndReturnVar(ctx->interp, ctx->node, 0, nullptr);
}

// Any nonzero value counts as true and is reduced to 1, so callers can pass a flag test or a
// pointer test as it is. It returns TCL_OK so that a method can end with it.
int setBool(Tcl_Interp *interp, int value) {
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(value ? 1 : 0));
    return TCL_OK;
}

/* The value of a text, CDATA, comment or PI node as a new Tcl value, or
 * null with a message when its Tcl form would exceed a Tcl value. */
Tcl_Obj *nodeValueObj(Tcl_Interp *interp, domNode *node) {
    // Three outcomes must be kept apart: a value, an empty value for kinds that have none (such as
    // an element), and null, which means an error message is already in the interpreter. Callers
    // therefore test for null and not for emptiness. The object comes back without a reference of
    // the caller's own.
    switch (node->nodeType) {
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: {
        // Text, CDATA and comment nodes share one struct with an explicit valueLength, while a PI
        // keeps its data in dataValue and dataLength. The node type has to be known before the
        // cast, since the generic domNode doesn't show these fields.
        domTextNode *t = coerceToTextNode(node);
        return tcldom_NewUtf8ObjLarge(interp, domTextValue(t), (size_t)t->valueLength);
    }
    case PROCESSING_INSTRUCTION_NODE: {
        auto *pi = coerceToProcessingInstructionNode(node);
        return tcldom_NewUtf8ObjLarge(interp, pi->dataValue, (size_t)pi->dataLength);
    }
    default:
        return Tcl_NewObj();
    }
}

/* True when node belongs to the document's tree (not to a subtree hanging
 * in the fragment list). */
bool inTree(domNode *node) {
    // The root node is answered first. Any other node is followed up to its topmost ancestor,
    // whose parentNode is null both in the tree and in the fragment list, so the parent pointer
    // alone can't decide.
    domNode *root = node->ownerDocument->rootNode;
    if (node == root) return true;
    domNode *top = node;
    while (top->parentNode) top = top->parentNode;
    // What separates the two cases is the owner of the sibling list the topmost node hangs in: the
    // root node for the document's tree, something else for a cloned or removed subtree.
    return domSiblingListOwner(top) == root;
}

/* The optional argument objv[2] must be exactly word; 1 when given. */
int exactOption(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *word,
                const char *message, int *given) {
    *given = 0;
    // With no third word the option is simply off and the call succeeds. The caller must look at
    // the return code and not just at given, which is also 0 after an unknown word.
    if (objc < 3) return TCL_OK;
    // The comparison is exact, so an abbreviation such as "-de" for "-deep" is refused with the
    // caller's message.
    if (strcmp(Tcl_GetString(objv[2]), word) != 0) return tcldom_setError(interp, message);
    *given = 1;
    return TCL_OK;
}

} /* namespace */

/* =========================================================================
 * Navigation
 * ========================================================================= */

/* firstChild ?nodeObjVar? */
TCLDOM_METHOD(tcldom_m_firstChild) {
    // The child pointer is read for elements alone. The other node kinds are handled through
    // structs of their own in this file, so they are treated as childless without looking at the
    // field. lastChild, hasChildNodes and childNodes keep to the same rule.
    domNode *n = ctx->node->nodeType == ELEMENT_NODE ? ctx->node->firstChild : nullptr;
    return returnNode(ctx, n, objc, objv, 2);
}

/* nextSibling ?nodeObjVar? -- no node for a node in no tree */
static TCLDOM_METHOD(nodeNextSibling) {
    return returnNode(ctx, domNextSibling(ctx->node), objc, objv, 2);
}

/* parentNode ?nodeObjVar? -- no node at the top level */
static TCLDOM_METHOD(nodeParentNode) {
    return returnNode(ctx, ctx->node->parentNode, objc, objv, 2);
}

/* previousSibling ?nodeObjVar? -- no node for a node in no tree */
static TCLDOM_METHOD(nodePreviousSibling) {
    return returnNode(ctx, domPreviousSibling(ctx->node), objc, objv, 2);
}

/* lastChild ?nodeObjVar? */
TCLDOM_METHOD(tcldom_m_lastChild) {
    domNode *n = ctx->node->nodeType == ELEMENT_NODE ? domLastChild(ctx->node) : nullptr;
    return returnNode(ctx, n, objc, objv, 2);
}

/* hasChildNodes */
TCLDOM_METHOD(tcldom_m_hasChildNodes) {
    (void)objc; (void)objv;
    return setBool(ctx->interp, ctx->node->nodeType == ELEMENT_NODE && ctx->node->firstChild);
}

/* childNodes -- the children's handles in order */
TCLDOM_METHOD(tcldom_m_childNodes) {
    (void)objc; (void)objv;
    // A node without children and a node that can't have any both end with an empty list, not an
    // error. The handles are a snapshot: later edits of the tree don't change a list already
    // returned.
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    if (ctx->node->nodeType == ELEMENT_NODE) {
        for (domNode *c = ctx->node->firstChild; c; c = c->nextSibling) {
            Tcl_ListObjAppendElement(nullptr, list, tcldom_returnNodeObj(ctx->interp, c));
        }
    }
    Tcl_SetObjResult(ctx->interp, list);
    return TCL_OK;
}

/* ownerDocument ?docObjVar? -- neither counts a hold nor traces */
TCLDOM_METHOD(tcldom_m_ownerDocument) {
    // The method table allows at most one word after the name, so objc is 3 exactly when a
    // variable was given.
    return tcldom_returnDocumentObj(ctx->interp, ctx->doc, objc == 3, objc == 3 ? objv[2] : nullptr,
                                    0, 1);
}

/* root ?nodeObjVar? -- the topmost ancestor */
static TCLDOM_METHOD(nodeRoot) {
    // A node without a parent is its own answer. For a node in the document's tree the climb ends
    // at its top-level ancestor, for one in a detached subtree at the top of that subtree.
    domNode *n = ctx->node;
    while (n->parentNode) n = n->parentNode;
    return returnNode(ctx, n, objc, objv, 2);
}

/* find attrName attrVal ?nodeObjVar? -- first element in document order,
 * from the node itself through its descendants, with that attribute
 * value */
static TCLDOM_METHOD(nodeFind) {
    // Both words are converted once, before the walk, and the converted strings have to live until
    // the loop is over since each element is compared against them.
    tcldom_Utf8Arg name(objv[2]), value(objv[3]);
    domNode *found = nullptr;
    // domNextInSubtree is given the starting node as its limit, so the walk covers the node and
    // its descendants but not its following siblings. Setting found ends the loop, which makes the
    // first match in document order win.
    for (domNode *n = ctx->node; n && !found; n = domNextInSubtree(n, ctx->node)) {
        if (n->nodeType != ELEMENT_NODE) continue;
        domAttrNode *a = domGetAttributeNode(n, name.str);
        // Lengths are compared before the bytes, so memcmp never reads past the shorter value.
        // Searching for "ab" fails at once on an attribute "abc", as 2 differs from 3, although
        // the first two bytes agree.
        if (a && a->valueLength == value.len && memcmp(a->nodeValue, value.str, value.len) == 0) {
            found = n;
        }
    }
    return returnNode(ctx, found, objc, objv, 4);
}

/* getElementById id */
TCLDOM_METHOD(tcldom_m_getElementById) {
    (void)objc;
    domDocument *doc = ctx->doc;
    domNode *el = nullptr;
    // A document without an id table has no ids to look up, and the result is the empty string,
    // the same as for an unknown id. Neither is an error.
    if (doc->idTable) {
        tcldom_Utf8Arg id(objv[2]);
        Tcl_HashEntry *h = Tcl_FindHashEntry(doc->idTable, id.str);
        if (h) el = static_cast<domNode *>(Tcl_GetHashValue(h));
        // The table can still lead to an element already marked as deleted. Such an entry counts
        // as no match, so that no handle is made for a node that is going away.
        if (el && (el->nodeFlags & IS_DELETED)) el = nullptr;
    }
    // The 0 in place of objc matters here: objv[2] is the id that was asked for, and passing the
    // real objc would store the node in a variable of that name.
    return returnNode(ctx, el, 0, objv, 2);
}

/* ---- elements by name ---- */

namespace {

// Ways to test the namespace of an element: not at all, with the qualified name matched
// (SEL_QNAME); by one namespace index; any namespace; by URI string; or no namespace. In all but
// SEL_QNAME the pattern is matched against the local name.
enum NsSelector { SEL_QNAME, SEL_INDEX, SEL_ANY, SEL_URI, SEL_NONE };

/* Visits start, its following siblings and all their descendants in
 * document order, appending the handles of matching elements. */
void collectElements(Tcl_Interp *interp, Tcl_Obj *list, domNode *start, const char *pattern,
                     NsSelector sel, int nsIndex, const char *uri) {
    // The outer loop steps over the siblings and the inner one stays within the subtree of s,
    // which together give document order. A null start visits nothing. Callers pass the first
    // child of a node, and so the node itself is never among the matches.
    for (domNode *s = start; s; s = s->nextSibling) {
        for (domNode *n = s; n; n = domNextInSubtree(n, s)) {
            if (n->nodeType != ELEMENT_NODE) continue;
            const char *name = n->nodeName;
            // With SEL_QNAME the name keeps its prefix: the pattern "item" doesn't match "p:item",
            // but "*:item" does. With the other selectors the namespace is decided first and the
            // prefix is then cut off, so "item" matches "p:item".
            if (sel != SEL_QNAME) {
                bool ok = false;
                switch (sel) {
                case SEL_INDEX: ok = n->namespaceIndex == nsIndex; break;
                case SEL_ANY: ok = true; break;
                case SEL_URI: {
                    // An element in no namespace may give a null URI, which has to be ruled out
                    // before strcmp. The string comparison also accepts elements whose indexes
                    // differ while their URIs are equal, which SEL_INDEX would miss.
                    const char *u = domNamespaceURI(n);
                    ok = u && strcmp(u, uri) == 0;
                    break;
                }
                case SEL_NONE: {
                    const char *u = domNamespaceURI(n);
                    // A null URI and an empty one are treated alike: both mean that the element is
                    // in no namespace.
                    ok = !u || !u[0];
                    break;
                }
                default: break;
                }
                if (!ok) continue;
                name = domGetLocalName(name);
            }
            // The pattern is a Tcl glob, so "*" takes every element that passed the namespace
            // test, and characters such as "?" and "[" in it are special.
            if (Tcl_StringMatch(name, pattern)) {
                Tcl_ListObjAppendElement(nullptr, list, tcldom_returnNodeObj(interp, n));
            }
        }
    }
}

} /* namespace */

/* Elements by qualified name (glob pattern), from start on. */
int tcldom_getElementsByTagName(Tcl_Interp *interp, const char *pattern, domNode *start,
                                const char *uri) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    // The list holds a reference of its own while handles are made and added to it, and gives it
    // up only after the interpreter result has taken one. It must not be dropped earlier, or the
    // list would be freed before it is returned.
    Tcl_IncrRefCount(list);
    // The order of the tests carries the meaning of uri. Null is the call without namespaces, "*"
    // any namespace, the empty string no namespace, and anything else a URI to look up. The null
    // test has to come first because the later ones read the string.
    if (!uri) {
        collectElements(interp, list, start, pattern, SEL_QNAME, 0, nullptr);
    } else if (strcmp(uri, "*") == 0) {
        collectElements(interp, list, start, pattern, SEL_ANY, 0, nullptr);
    } else if (!uri[0]) {
        collectElements(interp, list, start, pattern, SEL_NONE, 0, nullptr);
    } else if (start) {
        // The document is reached through start, so this branch needs a node. With a null start,
        // as for an element without children, the list simply stays empty.
        domDocument *doc = start->ownerDocument;
        int index = 0, count = 0;
        // The URI is looked up once in the document's namespace table to find the cheapest test
        // for the walk. lastNamespaceIndex is itself a valid position, hence the "<=". The index
        // to compare with comes from the entry, not from the loop counter.
        for (int i = 0; i <= doc->lastNamespaceIndex; i++) {
            if (strcmp(doc->namespaces[i]->uri, uri) == 0) {
                index = doc->namespaces[i]->index;
                count++;
            }
        }
        // One entry lets the walk compare integers; several entries with the same URI need the
        // string test. With URIs A, B, A in the table, asking for B gives count 1 and SEL_INDEX,
        // asking for A gives count 2 and SEL_URI. A URI that isn't in the table leaves count at 0,
        // and no node is visited at all.
        if (count == 1) collectElements(interp, list, start, pattern, SEL_INDEX, index, nullptr);
        else if (count > 1) collectElements(interp, list, start, pattern, SEL_URI, 0, uri);
    }
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

/* getElementsByTagName elementName -- matching descendants */
static TCLDOM_METHOD(nodeGetElementsByTagName) {
    (void)objc;
    if (ctx->node->nodeType != ELEMENT_NODE)
        return tcldom_setError(ctx->interp, "Node must be an element node.");
    tcldom_Utf8Arg pattern(objv[2]);
    // Starting at the first child leaves the element itself out of the result, even when its own
    // name matches the pattern.
    return tcldom_getElementsByTagName(ctx->interp, pattern.str, ctx->node->firstChild, nullptr);
}

/* getElementsByTagNameNS uri localname */
static TCLDOM_METHOD(nodeGetElementsByTagNameNS) {
    (void)objc;
    if (ctx->node->nodeType != ELEMENT_NODE)
        return tcldom_setError(ctx->interp, "Node must be an element node.");
    // The words come as uri and then name, while the shared function takes the pattern first and
    // the uri last. A non-null uri is what selects the namespace form there, even when it is
    // empty.
    tcldom_Utf8Arg uri(objv[2]), pattern(objv[3]);
    return tcldom_getElementsByTagName(ctx->interp, pattern.str, ctx->node->firstChild, uri.str);
}

/* =========================================================================
 * Names and values
 * ========================================================================= */

/* nodeName */
static TCLDOM_METHOD(nodeNodeName) {
    (void)objc; (void)objv;
    domNode *node = ctx->node;
    switch (node->nodeType) {
    case ELEMENT_NODE: tcldom_SetUtf8Result(ctx->interp, node->nodeName, -1); break;
    case TEXT_NODE: Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj("#text", -1)); break;
    case CDATA_SECTION_NODE:
        Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj("#cdata-section", -1));
        break;
    case COMMENT_NODE: Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj("#comment", -1)); break;
    case PROCESSING_INSTRUCTION_NODE: {
        // A PI answers with its target, which is stored with its length, whereas an element name
        // is passed with -1 and read up to its terminating zero. The "#" names are fixed strings
        // for the unnamed kinds.
        auto *pi = coerceToProcessingInstructionNode(node);
        tcldom_SetUtf8Result(ctx->interp, pi->targetValue, pi->targetLength);
        break;
    }
    default: break;
    }
    return TCL_OK;
}

/* nodeValue ?newValue? -- the value before any change */
static TCLDOM_METHOD(nodeNodeValue) {
    Tcl_Interp *interp = ctx->interp;
    domNode *node = ctx->node;
    // The old value is fetched first since the change replaces what it is read from. When it can't
    // be represented as a Tcl value the method fails here, before the node is touched.
    Tcl_Obj *old = nodeValueObj(interp, node);
    if (!old) return TCL_ERROR;
    // This reference keeps the old value alive across the checks and the change. It is released on
    // every path below, which is why failures set rc instead of returning directly.
    Tcl_IncrRefCount(old);
    int rc = TCL_OK;
    if (objc == 3) {
        tcldom_Utf8Arg value(objv[2]);
        int ok = 1;
        // The check depends on the node type, because each kind has its own forbidden content:
        // "--" is not allowed in an XML comment, and "]]>" would end a CDATA section. Interpreters
        // that have skipTextCheck set go straight to the change.
        if (!ctx->info->skipTextCheck) {
            switch (node->nodeType) {
            case CDATA_SECTION_NODE: ok = tcldom_CDATACheck(interp, value.str); break;
            case COMMENT_NODE: ok = tcldom_commentCheck(interp, value.str); break;
            case TEXT_NODE: ok = tcldom_textCheck(interp, value.str, "text"); break;
            default: break;
            }
        }
        if (!ok) {
            rc = TCL_ERROR;
        } else {
            // The length is passed along with the string, and a node whose value can't be set is
            // reported through the returned code. An element would thus read as empty above and be
            // judged here.
            int code = domSetNodeValue(node, value.str, value.len);
            if (code != OK) rc = domError(interp, code);
        }
    }
    // On failure the interpreter result already holds the error message, so the old value may be
    // put there on success only.
    if (rc == TCL_OK) Tcl_SetObjResult(interp, old);
    Tcl_DecrRefCount(old);
    return rc;
}

/* nodeType */
static TCLDOM_METHOD(nodeNodeType) {
    (void)objc; (void)objv;
    const char *name;
    switch (ctx->node->nodeType) {
    case ELEMENT_NODE: name = "ELEMENT_NODE"; break;
    case ATTRIBUTE_NODE: name = "ATTRIBUTE_NODE"; break;
    case TEXT_NODE: name = "TEXT_NODE"; break;
    case CDATA_SECTION_NODE: name = "CDATA_SECTION_NODE"; break;
    case PROCESSING_INSTRUCTION_NODE: name = "PROCESSING_INSTRUCTION_NODE"; break;
    case COMMENT_NODE: name = "COMMENT_NODE"; break;
    default: return tcldom_setError(ctx->interp, "unknown nodeType!");
    }
    Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

/* localName -- for an element in a namespace */
static TCLDOM_METHOD(nodeLocalName) {
    (void)objc; (void)objv;
    domNode *node = ctx->node;
    // The index 0 stands for no namespace, and then the result stays empty even though the element
    // has a name. In a namespace "p:item" gives "item", and a name without prefix is given whole.
    if (node->nodeType == ELEMENT_NODE && node->namespaceIndex) {
        tcldom_SetUtf8Result(ctx->interp, domGetLocalName(node->nodeName), -1);
    }
    return TCL_OK;
}

/* namespaceURI */
static TCLDOM_METHOD(nodeNamespaceURI) {
    (void)objc; (void)objv;
    const char *uri = domNamespaceURI(ctx->node);
    if (uri) tcldom_SetUtf8Result(ctx->interp, uri, -1);
    return TCL_OK;
}

/* prefix */
static TCLDOM_METHOD(nodePrefix) {
    (void)objc; (void)objv;
    // A missing prefix isn't an error: the method succeeds and leaves the result empty.
    // namespaceURI and getBaseURI treat a null answer in the same way.
    const char *prefix = domNamespacePrefix(ctx->node);
    if (prefix) tcldom_SetUtf8Result(ctx->interp, prefix, -1);
    return TCL_OK;
}

/* text -- the direct text and CDATA children of an element.  Their total
 * is counted in 64 bits: text beyond the largest Tcl value is an error. */
static TCLDOM_METHOD(nodeText) {
    (void)objc; (void)objv;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(ctx->interp, "NOT_AN_ELEMENT");
    // The first pass adds up lengths and counts pieces, the second joins them. For
    // <a>one<b>x</b>two</a> there are 2 pieces with a total of 6 bytes, and the text is "onetwo";
    // the x belongs to a child element and is left out.
    size_t total = 0;
    int pieces = 0;
    domTextNode *only = nullptr;
    for (domNode *c = ctx->node->firstChild; c; c = c->nextSibling) {
        if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) {
            // This ends up pointing at the last piece seen, so it is the single one only when
            // pieces is 1. The code below uses it in no other case, apart from null when there are
            // no pieces.
            only = coerceToTextNode(c);
            total += (size_t)only->valueLength;
            pieces++;
        }
    }
    Tcl_Obj *value;
    // Zero or one piece needs no joined buffer: the value is made straight from the node, or from
    // an empty string with total 0. A single oversized piece is left to tcldom_NewUtf8ObjLarge,
    // whose null is handled below.
    if (pieces <= 1) {
        value = tcldom_NewUtf8ObjLarge(ctx->interp, only ? domTextValue(only) : "", total);
    } else if (total > TCLDOM_MAX_VALUE_LENGTH) {
        return tcldom_TooLargeError(ctx->interp, total);   /* not joined first */
    } else {
        // Several pieces can all be empty, so at least one byte is requested rather than zero. The
        // buffer isn't zero-terminated; its length travels separately as total.
        char *joined = static_cast<char *>(domAlloc(total ? total : 1));
        size_t o = 0;
        for (domNode *c = ctx->node->firstChild; c; c = c->nextSibling) {
            if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) {
                domTextNode *t = coerceToTextNode(c);
                memcpy(joined + o, domTextValue(t), (size_t)t->valueLength);
                o += (size_t)t->valueLength;
            }
        }
        // The buffer is freed right after this call whether it succeeded or not, so the null test
        // has to wait until after the free to avoid a leak on the error path.
        value = tcldom_NewUtf8ObjLarge(ctx->interp, joined, total);
        domFree(joined);
    }
    if (!value) return TCL_ERROR;
    Tcl_SetObjResult(ctx->interp, value);
    return TCL_OK;
}

/* target -- of a processing instruction */
static TCLDOM_METHOD(nodeTarget) {
    (void)objc; (void)objv;
    if (ctx->node->nodeType != PROCESSING_INSTRUCTION_NODE)
        return tcldom_setError(ctx->interp, "not a PROCESSING_INSTRUCTION_NODE!");
    auto *pi = coerceToProcessingInstructionNode(ctx->node);
    tcldom_SetUtf8Result(ctx->interp, pi->targetValue, pi->targetLength);
    return TCL_OK;
}

/* data -- of a text, CDATA, comment or PI node */
static TCLDOM_METHOD(nodeData) {
    (void)objc; (void)objv;
    switch (ctx->node->nodeType) {
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE:
    case PROCESSING_INSTRUCTION_NODE: {
        // Null means the value was too large and the message is already set. The type test above
        // keeps elements out, for which nodeValueObj would give an empty value instead of an
        // error.
        Tcl_Obj *value = nodeValueObj(ctx->interp, ctx->node);
        if (!value) return TCL_ERROR;
        Tcl_SetObjResult(ctx->interp, value);
        return TCL_OK;
    }
    default:
        return tcldom_setError(
            ctx->interp,
            "not a TEXT_NODE / CDATA_SECTION_NODE / COMMENT_NODE / PROCESSING_INSTRUCTION_NODE !");
    }
}

/* disableOutputEscaping ?boolean? -- of a text node; the old setting */
static TCLDOM_METHOD(nodeDisableOutputEscaping) {
    domNode *node = ctx->node;
    if (node->nodeType != TEXT_NODE) return tcldom_setError(ctx->interp, "not a TEXT_NODE!");
    // The setting is read before it may change, as the method returns the old one. A word that
    // isn't a boolean ends the method with the flag untouched.
    int old = (node->nodeFlags & DISABLE_OUTPUT_ESCAPING) ? 1 : 0;
    if (objc == 3) {
        int b;
        if (Tcl_GetBooleanFromObj(ctx->interp, objv[2], &b) != TCL_OK) return TCL_ERROR;
        if (b) node->nodeFlags |= DISABLE_OUTPUT_ESCAPING;
        else node->nodeFlags &= ~DISABLE_OUTPUT_ESCAPING;
    }
    return setBool(ctx->interp, old);
}

/* getLine / getColumn / getByteIndex -- the position the parser stored */
static int position(tcldom_MethodCtx *ctx, int which) {
    // One lookup fills all three numbers, and which selects the one to return: 0 for line, 1 for
    // column, 2 for byte index. A negative return means that the node carries no position, and the
    // wording then depends on which was asked for.
    int line, column, byteIndex = -1;
    if (domGetLineColumn(ctx->node, &line, &column, &byteIndex) < 0) {
        return tcldom_setError(ctx->interp, which == 2 ? "no position information available!"
                                                          : "no line/column information available!");
    }
    Tcl_SetObjResult(ctx->interp, Tcl_NewIntObj(which == 0 ? line : which == 1 ? column : byteIndex));
    return TCL_OK;
}
static TCLDOM_METHOD(nodeGetLine) { (void)objc; (void)objv; return position(ctx, 0); }
static TCLDOM_METHOD(nodeGetColumn) { (void)objc; (void)objv; return position(ctx, 1); }
static TCLDOM_METHOD(nodeGetByteIndex) { (void)objc; (void)objv; return position(ctx, 2); }

/* getBaseURI */
static TCLDOM_METHOD(nodeGetBaseURI) {
    (void)objc; (void)objv;
    const char *uri = domGetBaseURI(ctx->node);
    if (uri) tcldom_SetUtf8Result(ctx->interp, uri, -1);
    return TCL_OK;
}

/* baseURI ?URI? -- with URI the node gets its own base URI */
TCLDOM_METHOD(tcldom_m_baseURI) {
    // Without a URI this is the same as getBaseURI. With one, the result is the caller's own word,
    // so the new value is returned and not the previous one, unlike nodeValue.
    if (objc < 3) return nodeGetBaseURI(ctx, objc, objv);
    tcldom_Utf8Arg uri(objv[2]);
    domSetNodeBaseURI(ctx->node, uri.str);
    Tcl_SetObjResult(ctx->interp, objv[2]);
    return TCL_OK;
}

/* =========================================================================
 * Attributes
 * ========================================================================= */

/* getAttribute attrName ?defaultValue? */
static TCLDOM_METHOD(nodeGetAttribute) {
    Tcl_Interp *interp = ctx->interp;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, kNotAnElement);
    tcldom_Utf8Arg name(objv[2]);
    domAttrNode *a = domGetAttributeNode(ctx->node, name.str);
    // An attribute that exists with an empty value counts as found, so the default isn't used for
    // it. The default applies to a missing attribute, and without one a missing attribute is an
    // error.
    if (a) return tcldom_SetUtf8ResultLarge(interp, a->nodeValue, (size_t)a->valueLength);
    if (objc == 4) {
        Tcl_SetObjResult(interp, objv[3]);
        return TCL_OK;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("Attribute \"%s\" not found!", Tcl_GetString(objv[2])));
    return TCL_ERROR;
}

/* attributes ?nameFilter? -- names, or {localName prefix uri} for
 * attributes with a namespace */
static TCLDOM_METHOD(nodeAttributes) {
    Tcl_Interp *interp = ctx->interp;
    domNode *node = ctx->node;
    if (node->nodeType != ELEMENT_NODE) return TCL_OK;
    // The filter is a glob on the full name as written in the document, prefix included: "xlink:*"
    // selects by prefix, while "href" doesn't match "xlink:href". Without a filter "*" lets all
    // names through.
    tcldom_Utf8Arg pattern(objc == 3 ? Tcl_GetString(objv[2]) : "*", -1);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (domAttrNode *a = node->firstAttr; a; a = a->nextSibling) {
        if (!Tcl_StringMatch(a->nodeName, pattern.str)) continue;
        // The list can mix two shapes. A plain attribute adds its name as one word, an attribute
        // with a namespace index adds a nested list of three, so a script has to check the length
        // of an element before it takes it for a name.
        if (a->namespaceIndex == 0) {
            Tcl_ListObjAppendElement(nullptr, list, tcldom_NewUtf8Obj(a->nodeName, -1));
            continue;
        }
        // The namespace functions take a domNode, and the attribute is passed as one through this
        // cast. Their null answers become empty strings below, which keeps the nested list at
        // three elements in every case.
        domNode *an = reinterpret_cast<domNode *>(a);
        const char *prefix = domNamespacePrefix(an);
        const char *uri = domNamespaceURI(an);
        Tcl_Obj *triple[3] = {tcldom_NewUtf8Obj(domGetLocalName(a->nodeName), -1),
                              tcldom_NewUtf8Obj(prefix ? prefix : "", -1),
                              tcldom_NewUtf8Obj(uri ? uri : "", -1)};
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(3, triple));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* attributeNames ?nameFilter? */
static TCLDOM_METHOD(nodeAttributeNames) {
    domNode *node = ctx->node;
    if (node->nodeType != ELEMENT_NODE) return TCL_OK;
    tcldom_Utf8Arg pattern(objc == 3 ? Tcl_GetString(objv[2]) : "*", -1);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (domAttrNode *a = node->firstAttr; a; a = a->nextSibling) {
        // Unlike attributes, this gives one plain word per attribute, with the prefix still in the
        // name, whether or not it has a namespace.
        if (Tcl_StringMatch(a->nodeName, pattern.str))
            Tcl_ListObjAppendElement(nullptr, list, tcldom_NewUtf8Obj(a->nodeName, -1));
    }
    Tcl_SetObjResult(ctx->interp, list);
    return TCL_OK;
}

/* setAttribute attrName value ?attrName value ...? -- the pairs before a
 * failing one stay set */
static TCLDOM_METHOD(nodeSetAttribute) {
    Tcl_Interp *interp = ctx->interp;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, kNotAnElement);
    // The method table sets no useful limits here (0 and -1), so the words are counted by hand.
    // One pair gives objc 4 and 2 % 2 = 0; a missing last value gives objc 5 and 3 % 2 = 1, which
    // is refused before any attribute is set.
    if (objc < 4 || (objc - 2) % 2) return tcldom_setError(interp, "attrName value pairs expected");
    for (int i = 2; i < objc; i += 2) {
        tcldom_Utf8Arg name(objv[i]), value(objv[i + 1]);
        // Name and value of a pair are both checked before that pair is set, so a bad value never
        // leaves its attribute half changed. The two skip flags of the interpreter turn the checks
        // off separately.
        if (!ctx->info->skipNameCheck && !tcldom_nameCheck(interp, name.str, "attribute", 0))
            return TCL_ERROR;
        if (!ctx->info->skipTextCheck && !tcldom_textCheck(interp, value.str, "attribute"))
            return TCL_ERROR;
        domSetAttribute(ctx->node, name.str, value.str);
    }
    return returnSelf(ctx);
}

/* removeAttribute attrName */
static TCLDOM_METHOD(nodeRemoveAttribute) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, kNotAnElement);
    tcldom_Utf8Arg name(objv[2]);
    // Removing an attribute that can't be removed, such as one that isn't there, is an error. A
    // script that doesn't know whether it exists can ask hasAttribute first.
    if (domRemoveAttribute(ctx->node, name.str) < 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't remove attribute '%s'", Tcl_GetString(objv[2])));
        return TCL_ERROR;
    }
    return returnSelf(ctx);
}

/* hasAttribute attrName */
static TCLDOM_METHOD(nodeHasAttribute) {
    (void)objc;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(ctx->interp, kNotAnElement);
    tcldom_Utf8Arg name(objv[2]);
    return setBool(ctx->interp, domGetAttributeNode(ctx->node, name.str) != nullptr);
}

/* getAttributeNS uri localName ?defaultValue? */
static TCLDOM_METHOD(nodeGetAttributeNS) {
    Tcl_Interp *interp = ctx->interp;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, kNotAnElement);
    tcldom_Utf8Arg uri(objv[2]), local(objv[3]);
    domAttrNode *a = domGetAttributeNodeNS(ctx->node, uri.str, local.str);
    if (a) return tcldom_SetUtf8ResultLarge(interp, a->nodeValue, (size_t)a->valueLength);
    // The two fixed words put the default at objv[4], one place later than in getAttribute. The
    // order of preference is the same: stored value, default, error.
    if (objc == 5) {
        Tcl_SetObjResult(interp, objv[4]);
        return TCL_OK;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("Attribute \"%s\" in namespace \"%s\" not found!",
                                           Tcl_GetString(objv[3]), Tcl_GetString(objv[2])));
    return TCL_ERROR;
}

/* setAttributeNS uri attrName value ?uri attrName value ...? */
static TCLDOM_METHOD(nodeSetAttributeNS) {
    Tcl_Interp *interp = ctx->interp;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, kNotAnElement);
    // Same count as in setAttribute, in steps of three: one triple gives objc 5 and 3 % 3 = 0, two
    // give 8 and 6 % 3 = 0, while objc 6 leaves 1 and is refused. A failure later on leaves the
    // triples before it set.
    if (objc < 5 || (objc - 2) % 3)
        return tcldom_setError(interp, "uri attrName value triples expected");
    for (int i = 2; i < objc; i += 3) {
        tcldom_Utf8Arg uri(objv[i]), name(objv[i + 1]), value(objv[i + 2]);
        if (!ctx->info->skipNameCheck &&
            !tcldom_nameCheck(interp, name.str, "full qualified attribute", 1))
            return TCL_ERROR;
        if (!ctx->info->skipTextCheck && !tcldom_textCheck(interp, value.str, "attribute"))
            return TCL_ERROR;
        // The combination of name, value and URI is judged here; null means there is no objection,
        // otherwise the text is the error message. Note the argument order: the script gives the
        // URI first, these functions take it last.
        if (const char *msg = domCheckNSAttribute(name.str, value.str, uri.str))
            return tcldom_setError(interp, msg);
        // Null from the setter is explained by the URI that was given. With a URI the name lacked
        // the prefix that a namespaced attribute needs; without one the name had a prefix that no
        // URI was supplied for.
        if (!domSetAttributeNS(ctx->node, name.str, value.str, uri.str, 0)) {
            return tcldom_setError(
                interp, uri.str[0] ? "An attribute in a namespace must have a prefix"
                                   : "For all prefixed attributes with prefixes other than 'xml' "
                                     "or 'xmlns' you have to provide a namespace URI");
        }
    }
    return returnSelf(ctx);
}

/* hasAttributeNS uri localName -- declarations included; the empty uri
 * means no namespace */
static TCLDOM_METHOD(nodeHasAttributeNS) {
    (void)objc;
    domNode *node = ctx->node;
    if (node->nodeType != ELEMENT_NODE) return tcldom_setError(ctx->interp, kNotAnElement);
    tcldom_Utf8Arg uri(objv[2]), local(objv[3]);
    for (domAttrNode *a = node->firstAttr; a; a = a->nextSibling) {
        // The cheap local name test comes first. Several attributes may share a local name in
        // different namespaces, such as a:id and b:id, so a mismatch of the namespace further down
        // moves on to the next attribute instead of ending the search.
        if (strcmp(domGetLocalName(a->nodeName), local.str) != 0) continue;
        if (a->namespaceIndex == 0) {
            // An attribute without a namespace index may still have a colon in its name. "p:x" has
            // the local name "x" but isn't the plain attribute "x", so the whole name is compared
            // once more.
            if (!uri.str[0] && strcmp(a->nodeName, local.str) == 0) return setBool(ctx->interp, 1);
            continue;
        }
        domNS *ns = domGetNamespaceByIndex(ctx->doc, a->namespaceIndex);
        if (ns && strcmp(ns->uri, uri.str) == 0) return setBool(ctx->interp, 1);
    }
    return setBool(ctx->interp, 0);
}

/* removeAttributeNS uri attrName */
static TCLDOM_METHOD(nodeRemoveAttributeNS) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    if (ctx->node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, kNotAnElement);
    tcldom_Utf8Arg uri(objv[2]), local(objv[3]);
    if (domRemoveAttributeNS(ctx->node, uri.str, local.str) < 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't remove attribute with localName '%s'",
                                               Tcl_GetString(objv[3])));
        return TCL_ERROR;
    }
    return returnSelf(ctx);
}

/* =========================================================================
 * Editing
 * ========================================================================= */

/* appendChild nodeToAppend -- returns the appended node */
TCLDOM_METHOD(tcldom_m_appendChild) {
    (void)objc;
    // The handle is resolved before anything is changed, and a word that names no node leaves the
    // tree as it was with the error already set. The other editing methods begin in the same way.
    domNode *child = tcldom_getNodeFromObj(ctx->interp, objv[2]);
    if (!child) return TCL_ERROR;
    int code = domAppendChild(ctx->node, child);
    if (code != OK) return domError(ctx->interp, code);
    editedChildren(ctx);
    return returnNode(ctx, child, 0, objv, 2);
}

/* removeChild childToRemove -- returns the removed node */
TCLDOM_METHOD(tcldom_m_removeChild) {
    (void)objc;
    domNode *child = tcldom_getNodeFromObj(ctx->interp, objv[2]);
    if (!child) return TCL_ERROR;
    int code = domRemoveChild(ctx->node, child);
    if (code != OK) return domError(ctx->interp, code);
    // The child is out of the list by now but still exists, so its handle can be returned and
    // inserted again elsewhere. To free it a script needs delete.
    editedChildren(ctx);
    return returnNode(ctx, child, 0, objv, 2);
}

/* insertBefore childToInsert refChild -- an empty refChild appends */
TCLDOM_METHOD(tcldom_m_insertBefore) {
    (void)objc;
    domNode *child = tcldom_getNodeFromObj(ctx->interp, objv[2]);
    if (!child) return TCL_ERROR;
    domNode *ref = nullptr;
    // A value that already has the node type is resolved directly, without asking for its string.
    // Any other value is tested for the empty string, which leaves ref null and so means the end
    // of the child list; a nonempty word must name a node.
    if (objv[3]->typePtr == &tcldom_NodeObjType || Tcl_GetString(objv[3])[0] != '\0') {
        ref = tcldom_getNodeFromObj(ctx->interp, objv[3]);
        if (!ref) return TCL_ERROR;
    }
    int code = domInsertBefore(ctx->node, child, ref);
    if (code != OK) return domError(ctx->interp, code);
    editedChildren(ctx);
    return returnNode(ctx, child, 0, objv, 2);
}

/* replaceChild new old -- returns the replaced node */
TCLDOM_METHOD(tcldom_m_replaceChild) {
    (void)objc;
    domNode *newChild = tcldom_getNodeFromObj(ctx->interp, objv[2]);
    if (!newChild) return TCL_ERROR;
    // Both handles are resolved before the edit, so an invalid second one can't leave the new
    // child inserted without the old one taken out.
    domNode *oldChild = tcldom_getNodeFromObj(ctx->interp, objv[3]);
    if (!oldChild) return TCL_ERROR;
    int code = domReplaceChild(ctx->node, newChild, oldChild);
    if (code != OK) return domError(ctx->interp, code);
    editedChildren(ctx);
    return returnNode(ctx, oldChild, 0, objv, 2);
}

/* cloneNode ?-deep? -- the clone, in the fragment list */
static TCLDOM_METHOD(nodeCloneNode) {
    int deep;
    if (exactOption(ctx->interp, objc, objv, "-deep", "unknown option! Options: ?-deep? ", &deep) !=
        TCL_OK)
        return TCL_ERROR;
    domNode *clone = domCloneNode(ctx->node, deep);
    // A null clone is reported as an attempt on the root node of a document, so the message can be
    // reached only with such a node.
    if (!clone) return tcldom_setError(ctx->interp, "can't clone the root node of a document");
    return returnNode(ctx, clone, 0, objv, 2);
}

/* delete -- the node with its subtree and their commands */
static TCLDOM_METHOD(nodeDelete) {
    (void)objc; (void)objv;
    if (ctx->node == ctx->doc->rootNode)
        return tcldom_setError(ctx->interp, "can't delete the root node of a document");
    // The sweep goes along with the deletion as a callback and is run after domDeleteNode has
    // returned, so that commands are removed when the tree is consistent again. From that call on
    // ctx->node must not be used.
    tcldom_CommandSweep sweep(ctx->interp);
    domDeleteNode(ctx->node, sweep.callback(), &sweep);
    sweep.run();
    // Removing commands can run Tcl code that leaves something in the interpreter result. It is
    // cleared so that the method returns an empty string.
    Tcl_ResetResult(ctx->interp);
    return TCL_OK;
}

/* normalize ?-forXPath? */
TCLDOM_METHOD(tcldom_m_normalize) {
    int forXPath;
    if (exactOption(ctx->interp, objc, objv, "-forXPath", "unknown option! Options: ?-forXPath?",
                    &forXPath) != TCL_OK)
        return TCL_ERROR;
    // Normalizing joins adjacent text nodes, so some nodes disappear and their commands have to go
    // with them. The same order as in delete applies: change the tree, run the sweep, then clear
    // the result.
    tcldom_CommandSweep sweep(ctx->interp);
    domNormalize(ctx->node, forXPath, sweep.callback(), &sweep);
    sweep.run();
    Tcl_ResetResult(ctx->interp);
    return TCL_OK;
}

/* precedes node -- document order of two nodes of one tree */
static TCLDOM_METHOD(nodePrecedes) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    domNode *other = tcldom_getNodeFromObj(interp, objv[2]);
    if (!other) return TCL_ERROR;
    // This test comes before the next one because inTree looks at each node's own document: two
    // nodes could both be in a tree and still have no common order.
    if (other->ownerDocument != ctx->doc) {
        return tcldom_setError(
            interp, "Cannot compare the relative order of nodes out of different documents.");
    }
    // Subtrees in the fragment list have no position relative to the document, or to one another,
    // so both nodes must hang below the root node before they are compared.
    if (!inTree(ctx->node) || !inTree(other)) {
        return tcldom_setError(
            interp,
            "Cannot compare the relative order of a node with a node out of the fragment list.");
    }
    return setBool(interp, domPrecedes(ctx->node, other));
}

/* =========================================================================
 * Locks
 * ========================================================================= */

/* readlock script / writelock script: runs the script holding the
 * document's lock, with the document pinned; break ends it with success.
 * A second lock of the same document on this thread would wait for
 * itself, so it is refused. */
static int lockedEval(tcldom_MethodCtx *ctx, Tcl_Obj *const objv[], int how) {
    Tcl_Interp *interp = ctx->interp;
    domDocument *doc = ctx->doc;
    domLockRecord *lock = doc->lock;
    // This covers every combination, a read lock inside a read lock included. It has to come
    // before the pin and the lock, so that the refusal leaves nothing to undo.
    if (domLocksHeldByCaller(lock))
        return tcldom_setError(interp, "document is already locked by this thread");
    // The script may delete the document, while the lock record is still needed for the unlock
    // below. The pin is a local object and is released when the function returns, which is after
    // the unlock, so that order must be kept.
    tcldom_DocPin pin(interp, doc);
    domLocksLock(lock, how);
    // Without this, Tcl would turn a break or continue from an outermost evaluation into an error,
    // and the break test at the end would never see it.
    Tcl_AllowExceptions(interp);
    int rc = Tcl_EvalObjEx(interp, objv[2], 0);
    if (rc == TCL_ERROR) {
        // Adds the method call and the line within the script to the stack trace, in the form Tcl
        // uses for its own body commands. The error message itself stays as the script left it.
        Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (\"%s %s\" body line %d)",
                                                       Tcl_GetString(objv[0]),
                                                       Tcl_GetString(objv[1]),
                                                       Tcl_GetErrorLine(interp)));
    }
    // There is no return between the lock and this line, so each way the script can end, errors
    // and breaks included, passes here and releases the lock.
    domLocksUnlock(lock);
    // Break becomes a normal end; return, continue and error go on to the caller unchanged. The
    // interpreter result is the one the script left.
    return rc == TCL_BREAK ? TCL_OK : rc;
}

// The last argument is the kind of lock, 0 for reading and 1 for writing. The table requires
// exactly one word, so objv[2] is present.
TCLDOM_METHOD(tcldom_m_readlock) { (void)objc; return lockedEval(ctx, objv, 0); }
TCLDOM_METHOD(tcldom_m_writelock) { (void)objc; return lockedEval(ctx, objv, 1); }

/* =========================================================================
 * The node method table
 * ========================================================================= */

extern const char *const tcldom_nodeUsage =
    "Usage nodeObj <method> <args>, where method can be:\n"
    "    nodeType                     \n"
    "    nodeName                     \n"
    "    nodeValue ?newValue?         \n"
    "    hasChildNodes                \n"
    "    childNodes                   \n"
    "    childNodesLive               \n"
    "    parentNode                   \n"
    "    firstChild ?nodeObjVar?      \n"
    "    lastChild ?nodeObjVar?       \n"
    "    nextSibling ?nodeObjVar?     \n"
    "    previousSibling ?nodeObjVar? \n"
    "    hasAttribute attrName        \n"
    "    getAttribute attrName ?defaultValue? \n"
    "    setAttribute attrName value ?attrName value ...? \n"
    "    removeAttribute attrName     \n"
    "    hasAttributeNS uri localName \n"
    "    getAttributeNS uri localName ?defaultValue? \n"
    "    setAttributeNS uri attrName value ?attrName value ...? \n"
    "    removeAttributeNS uri attrName \n"
    "    attributes ?attrNamePattern?   \n"
    "    attributeNames ?attrNamePattern?   \n"
    "    appendChild new              \n"
    "    insertBefore new ref         \n"
    "    replaceChild new old         \n"
    "    removeChild child            \n"
    "    cloneNode ?-deep?            \n"
    "    ownerDocument                \n"
    "    getElementsByTagName name    \n"
    "    getElementsByTagNameNS uri localname \n"
    "    getElementById id            \n"
    "    find attrName attrValue ?nodeObjVar?   \n"
    "    child      number|all ?type? ?attrName attrValue? \n"
    "    descendant number|all ?type? ?attrName attrValue? \n"
    "    ancestor   number|all ?type? ?attrName attrValue? \n"
    "    fsibling   number|all ?type? ?attrName attrValue? \n"
    "    psibling   number|all ?type? ?attrName attrValue? \n"
    "    root ?nodeObjVar?            \n"
    "    target                       \n"
    "    data                         \n"
    "    text                         \n"
    "    prefix                       \n"
    "    namespaceURI                 \n"
    "    getBaseURI                   \n"
    "    baseURI ?URI?                \n"
    "    localName                    \n"
    "    delete                       \n"
    "    getLine                      \n"
    "    getColumn                    \n"
    "    @<attrName> ?defaultValue?   \n"
    "    asList                       \n"
    "    asXML ?-indent <none,tabs,0..8>? ?-channel <channel>? ?other options - see manual?>\n"
    "    asCanonicalXML ?-channel <channel>? ?-comments <boolean>\n"
    "    asHTML ?-channel <channelId>? ?-escapeNonASCII? ?-htmlEntities?\n"
    "    asText                       \n"
    "    asJSON ?-indent <none,0..8>? \n"
    "    appendFromList nestedList    \n"
    "    appendFromScript script      \n"
    "    insertBeforeFromScript script ref \n"
    "    appendXML xmlString          \n"
    "    selectNodes ?-namespaces prefixUriList? ?-cache <boolean>? xpathQuery ?typeVar? \n"
    "    toXPath ?-legacy?            \n"
    "    disableOutputEscaping ?boolean? \n"
    "    precedes node                \n"
    "    normalize ?-forXPath?        \n"
    "    xslt ?-parameters parameterList? <xsltDocNode>\n"
    "    jsonType ?jsonType?          \n"
    "    readlock                     \n"
    "    writelock                    \n";

/* Rows in the documented method order; counts are of the words after the
 * method name.  The rows of an optional engine that is not built fail with
 * "... is not available in this build" (engines.cpp). */
extern const tcldom_MethodRow tcldom_nodeMethods[] = {
    {"firstChild", tcldom_m_firstChild, 0, 1, "?nodeObjVar?"},
    {"nextSibling", nodeNextSibling, 0, 1, "?nodeObjVar?"},
    {"getAttribute", nodeGetAttribute, 1, 2, "attrName ?defaultValue?"},
    {"nodeName", nodeNodeName, 0, 0, ""},
    {"nodeValue", nodeNodeValue, 0, 1, "?newValue?"},
    {"nodeType", nodeNodeType, 0, 0, ""},
    {"attributes", nodeAttributes, 0, 1, "?nameFilter?"},
    {"asList", tcldom_m_asList, 0, 0, ""},
    {"find", nodeFind, 2, 3, "attrName attrVal ?nodeObjVar?"},
    {"setAttribute", nodeSetAttribute, 0, -1, "attrName value ?attrName value ...?"},
    {"removeAttribute", nodeRemoveAttribute, 1, 1, "attrName"},
    {"parentNode", nodeParentNode, 0, 1, "?nodeObjVar?"},
    {"previousSibling", nodePreviousSibling, 0, 1, "?nodeObjVar?"},
    {"lastChild", tcldom_m_lastChild, 0, 1, "?nodeObjVar?"},
    {"appendChild", tcldom_m_appendChild, 1, 1, "nodeToAppend"},
    {"removeChild", tcldom_m_removeChild, 1, 1, "childToRemove"},
    {"hasChildNodes", tcldom_m_hasChildNodes, 0, 0, ""},
    {"localName", nodeLocalName, 0, 0, ""},
    {"childNodes", tcldom_m_childNodes, 0, 0, ""},
    {"ownerDocument", tcldom_m_ownerDocument, 0, 1, "?docObjVar?"},
    {"insertBefore", tcldom_m_insertBefore, 2, 2, "childToInsert refChild"},
    {"replaceChild", tcldom_m_replaceChild, 2, 2, "new old"},
    {"getLine", nodeGetLine, 0, 0, ""},
    {"getColumn", nodeGetColumn, 0, 0, ""},
    {"asXML", tcldom_m_asXML, 0, -1, "?options?"},
    {"appendFromList", tcldom_m_appendFromList, 1, 1, "list"},
    {"child", tcldom_m_child, 1, 4, XPOINTER_USAGE},
    {"fsibling", tcldom_m_fsibling, 1, 4, XPOINTER_USAGE},
    {"psibling", tcldom_m_psibling, 1, 4, XPOINTER_USAGE},
    {"descendant", tcldom_m_descendant, 1, 4, XPOINTER_USAGE},
    {"ancestor", tcldom_m_ancestor, 1, 4, XPOINTER_USAGE},
    {"text", nodeText, 0, 0, ""},
    {"root", nodeRoot, 0, 1, "?nodeObjVar?"},
    {"hasAttribute", nodeHasAttribute, 1, 1, "attrName"},
    {"cloneNode", nodeCloneNode, 0, 1, "?-deep?"},
    {"appendXML", tcldom_m_appendXML, 1, 1, "xmlString"},
    {"target", nodeTarget, 0, 0, ""},
    {"data", nodeData, 0, 0, ""},
    {"selectNodes", tcldom_m_selectNodes, 0, -1,
     "?-namespaces prefixUriList? ?-cache <boolean>? xpathQuery ?typeVar?"},
    {"namespaceURI", nodeNamespaceURI, 0, 0, ""},
    {"getAttributeNS", nodeGetAttributeNS, 2, 3, "uri localName ?defaultValue?"},
    {"setAttributeNS", nodeSetAttributeNS, 0, -1, "uri attrName value ?uri attrName value ...?"},
    {"hasAttributeNS", nodeHasAttributeNS, 2, 2, "uri localName"},
    {"removeAttributeNS", nodeRemoveAttributeNS, 2, 2, "uri attrName"},
    {"asHTML", tcldom_m_asHTML, 0, -1, "?options?"},
    {"prefix", nodePrefix, 0, 0, ""},
    {"getBaseURI", nodeGetBaseURI, 0, 0, ""},
    {"appendFromScript", tcldom_m_appendFromScript, 1, 1, "script"},
    {"xslt", tcldom_m_xslt, 1, -1, TCLDOM_XSLT_USAGE},
    {"toXPath", tcldom_m_toXPath, 0, 1, "?-legacy?"},
    {"delete", nodeDelete, 0, 0, ""},
    {"getElementById", tcldom_m_getElementById, 1, 1, "id"},
    {"getElementsByTagName", nodeGetElementsByTagName, 1, 1, "elementName"},
    {"getElementsByTagNameNS", nodeGetElementsByTagNameNS, 2, 2, "uri localname"},
    {"disableOutputEscaping", nodeDisableOutputEscaping, 0, 1, "?boolean?"},
    {"precedes", nodePrecedes, 1, 1, "node"},
    {"asText", tcldom_m_asText, 0, 0, ""},
    {"insertBeforeFromScript", tcldom_m_insertBeforeFromScript, 2, 2, "script refChild"},
    {"normalize", tcldom_m_normalize, 0, 1, "?-forXPath?"},
    {"baseURI", tcldom_m_baseURI, 0, 1, "?URI?"},
    {"asJSON", tcldom_m_asJSON, 0, -1, "?options?"},
    {"jsonType", tcldom_m_jsonType, 0, 1, "?jsonType?"},
    {"attributeNames", nodeAttributeNames, 0, 1, "?nameFilter?"},
    {"asCanonicalXML", tcldom_m_asCanonicalXML, 0, -1, "?options?"},
    {"getByteIndex", nodeGetByteIndex, 0, 0, ""},
    {"readlock", tcldom_m_readlock, 1, 1, "script"},
    {"writelock", tcldom_m_writelock, 1, 1, "script"},
    {nullptr, nullptr, 0, 0, nullptr}};
