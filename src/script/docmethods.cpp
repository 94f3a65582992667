/*
 * docmethods.cpp --
 *
 *	The methods of document commands, in the order of the document method
 *	table: node factories, output and document type properties, names and
 *	renumbering.  Methods that documents run on their root node are the
 *	node methods of nodemethods.cpp, listed in this table too.
 */

#include "script/methods.h"

namespace {

// Implements what a script can do with a document as such: make nodes, read and change its output
// settings, rename elements and renumber. The dispatcher picks a row of the table at the end and
// checks the argument count against it before the call, so methods read objv up to the row's
// minimum without testing objc. The property methods are thin wrappers that hand a descriptor to
// one shared function. Methods that yield a single node finish through the helper here, which
// passes on the name of a result variable if the call had one.
int returnNode(tcldom_MethodCtx *ctx, domNode *node, int objc, Tcl_Obj *const objv[], int varAt) {
    // varAt is the position in objv of the optional variable name, counted with the handle and the
    // method. For "handle createElementNS uri name var" it is 4: objc 5 means the name was given,
    // objc 4 that it was not, and then objv[4] must not be read.
    return tcldom_setInterpAndReturnVar(ctx->interp, node, objc > varAt,
                                        objc > varAt ? objv[varAt] : nullptr);
}

} /* namespace */

/* =========================================================================
 * The document element and elements by name
 * ========================================================================= */

/* documentElement ?objVar? */
static TCLDOM_METHOD(docDocumentElement) {
    return returnNode(ctx, ctx->doc->documentElement, objc, objv, 2);
}

/* getElementsByTagName elementName -- from the document element on (it
 * and its following top-level siblings included) */
static TCLDOM_METHOD(docGetElementsByTagName) {
    (void)objc;
    tcldom_Utf8Arg pattern(objv[2]);
    // The null in place of a namespace URI is what sets this search apart from the NS form below.
    // The search starts at the document element, not at the root node.
    return tcldom_getElementsByTagName(ctx->interp, pattern.str, ctx->doc->documentElement, nullptr);
}

/* getElementsByTagNameNS uri localname */
static TCLDOM_METHOD(docGetElementsByTagNameNS) {
    (void)objc;
    tcldom_Utf8Arg uri(objv[2]), pattern(objv[3]);
    return tcldom_getElementsByTagName(ctx->interp, pattern.str, ctx->doc->documentElement, uri.str);
}

/* delete -- deletes the document command (which releases this
 * interpreter's hold), or releases the hold directly */
static TCLDOM_METHOD(docDelete) {
    (void)objc;
    // objv[0] is the handle in both call forms, since the dispatcher has dropped a leading domDoc.
    // The document may be gone after this call; the dispatcher does not touch it again because
    // delete is not among the rows that change the tree.
    return tcldom_releaseDocument(ctx->interp, Tcl_GetString(objv[0]), ctx->doc);
}

/* =========================================================================
 * Node factories (new nodes go to the fragment list)
 * ========================================================================= */

/* createElement elementName ?newObjVar? */
static TCLDOM_METHOD(docCreateElement) {
    tcldom_Utf8Arg name(objv[2]);
    // The check comes before the node is made, so a rejected name leaves nothing behind in the
    // document. The interpreter's skipNameCheck setting turns it off.
    if (!ctx->info->skipNameCheck && !tcldom_nameCheck(ctx->interp, name.str, "tag", 0))
        return TCL_ERROR;
    return returnNode(ctx, domNewElementNode(ctx->doc, name.str), objc, objv, 3);
}

/* createElementNS uri elementName ?newObjVar? */
static TCLDOM_METHOD(docCreateElementNS) {
    tcldom_Utf8Arg uri(objv[2]), name(objv[3]);
    if (!ctx->info->skipNameCheck &&
        !tcldom_nameCheck(ctx->interp, name.str, "full qualified tag", 1))
        return TCL_ERROR;
    // Runs even when name checks are switched off, since it concerns the name and the URI as a
    // pair. A null return means there is no objection; otherwise the text becomes the error.
    if (const char *msg = domCheckNSElementName(name.str, uri.str))
        return tcldom_setError(ctx->interp, msg);
    domNode *node = domNewElementNodeNS(ctx->doc, name.str, uri.str);
    // The factory can still refuse by returning null, which must be caught before the node is
    // handed on.
    if (!node) return tcldom_setError(ctx->interp, "Missing URI in Namespace declaration");
    return returnNode(ctx, node, objc, objv, 4);
}

/* createTextNode / createCDATASection / createComment data ?newObjVar? */
static int createText(tcldom_MethodCtx *ctx, int objc, Tcl_Obj *const objv[], domNodeType type) {
    tcldom_Utf8Arg data(objv[2]);
    if (!ctx->info->skipTextCheck) {
        // Each kind has its own check because XML forbids different things in each: "--" may not
        // occur in a comment, for instance, but may in text.
        int ok = type == TEXT_NODE            ? tcldom_textCheck(ctx->interp, data.str, "text")
                 : type == CDATA_SECTION_NODE ? tcldom_CDATACheck(ctx->interp, data.str)
                                              : tcldom_commentCheck(ctx->interp, data.str);
        if (!ok) return TCL_ERROR;
    }
    // The type is stored with the node, so the same factory serves all three kinds; the length
    // goes along with the data.
    domTextNode *t = domNewTextNode(ctx->doc, data.str, data.len, type);
    return returnNode(ctx, asNode(t), objc, objv, 3);
}
static TCLDOM_METHOD(docCreateTextNode) { return createText(ctx, objc, objv, TEXT_NODE); }
static TCLDOM_METHOD(docCreateCDATASection) {
    return createText(ctx, objc, objv, CDATA_SECTION_NODE);
}
static TCLDOM_METHOD(docCreateComment) { return createText(ctx, objc, objv, COMMENT_NODE); }

/* createProcessingInstruction target data ?newObjVar? */
static TCLDOM_METHOD(docCreateProcessingInstruction) {
    tcldom_Utf8Arg target(objv[2]), data(objv[3]);
    // Target and data are governed by separate settings, so switching off name checks still leaves
    // the data checked, and the other way round. Both checks come before the node is made.
    if (!ctx->info->skipNameCheck && !tcldom_PINameCheck(ctx->interp, target.str)) return TCL_ERROR;
    if (!ctx->info->skipTextCheck && !tcldom_PIValueCheck(ctx->interp, data.str)) return TCL_ERROR;
    auto *pi = domNewProcessingInstructionNode(ctx->doc, target.str, target.len, data.str, data.len);
    return returnNode(ctx, asNode(pi), objc, objv, 4);
}

/* =========================================================================
 * Properties: each returns the value before a change and then applies
 * the new one.  Settings kept in domDocInfo create that record when they
 * are first set; reading never creates it.
 * ========================================================================= */

namespace {

// Describes one property for propertyMethod. The kind decides which member pointer is used: text
// for STRING, flag for FLAG, neither for INDENT, whose value is a bit in the document's own flags.
// An unused pointer is null and must not be applied.
struct DocProperty {
    enum Kind { STRING, FLAG, INDENT } kind;
    char *domDocInfo::*text;   /* STRING */
    int domDocInfo::*flag;     /* FLAG */
    int flagWithoutInfo;       /* FLAG: reported when no domDocInfo exists */
};

// Serves both reading and setting. The old value is put into a Tcl object first, then a third
// word, if present, is applied, and the old value is returned in both cases. On a document whose
// encoding is "a", "encoding b" returns "a" and the next "encoding" returns "b".
int propertyMethod(tcldom_MethodCtx *ctx, int objc, Tcl_Obj *const objv[], const DocProperty &p) {
    Tcl_Interp *interp = ctx->interp;
    domDocument *doc = ctx->doc;
    domDocInfo *info = doc->docInfo;
    Tcl_Obj *old;
    switch (p.kind) {
    case DocProperty::STRING: {
        // A missing record and a string that was never set both read as the empty string, so a
        // script can't tell them apart.
        const char *s = info ? info->*p.text : nullptr;
        // The old value has to be captured here, because setting a new one frees the stored
        // string.
        old = tcldom_NewUtf8Obj(s ? s : "", -1);
        break;
    }
    case DocProperty::FLAG:
        // The stored flag is reduced to 0 or 1. With no record the descriptor's fallback is
        // reported instead.
        old = Tcl_NewBooleanObj(info ? (info->*p.flag ? 1 : 0) : p.flagWithoutInfo);
        break;
    default:
        // Indentation is kept in the document's flags, so this case neither needs nor creates a
        // domDocInfo.
        old = Tcl_NewBooleanObj((doc->nodeFlags & OUTPUT_INDENT) ? 1 : 0);
        break;
    }
    if (objc == 3) {
        if (p.kind == DocProperty::STRING) {
            tcldom_Utf8Arg value(objv[2]);
            // info may still be null from the read above, so it is taken again from the call that
            // creates the record if necessary.
            info = domEnsureDocInfo(doc);
            domFree(info->*p.text);
            // The document owns this copy, made from the byte length of the argument; the next
            // change frees it.
            info->*p.text = domStrndup(value.str, (size_t)value.len);
        } else {
            int b;
            // The word is parsed before anything is changed or created, so a bad boolean leaves
            // the document as it was.
            if (Tcl_GetBooleanFromObj(interp, objv[2], &b) != TCL_OK) {
                // No one else holds a reference to this object yet, so it has to be freed here or
                // it would leak.
                Tcl_DecrRefCount(old);
                return TCL_ERROR;
            }
            if (p.kind == DocProperty::FLAG) {
                domEnsureDocInfo(doc)->*p.flag = b ? 1 : 0;
            } else if (b) {
                doc->nodeFlags |= OUTPUT_INDENT;
            } else {
                doc->nodeFlags &= ~OUTPUT_INDENT;
            }
        }
    }
    // Set last, since an invalid boolean must leave Tcl's own message as the result.
    Tcl_SetObjResult(interp, old);
    return TCL_OK;
}

// The member pointer picks the field of domDocInfo that the shared function works on. A further
// property needs just such a descriptor, a wrapper and a table row.
const DocProperty kPublicId{DocProperty::STRING, &domDocInfo::publicId, nullptr, 0};
const DocProperty kSystemId{DocProperty::STRING, &domDocInfo::systemId, nullptr, 0};
const DocProperty kInternalSubset{DocProperty::STRING, &domDocInfo::internalSubset, nullptr, 0};
const DocProperty kEncoding{DocProperty::STRING, &domDocInfo::encoding, nullptr, 0};
const DocProperty kMediaType{DocProperty::STRING, &domDocInfo::mediaType, nullptr, 0};
// The 1 is reported while the document has no domDocInfo. As soon as setting another property,
// such as publicId, has created the record, the field stored there decides instead.
const DocProperty kOmitXMLDeclaration{DocProperty::FLAG, nullptr, &domDocInfo::omitXMLDeclaration, 1};
const DocProperty kStandalone{DocProperty::FLAG, nullptr, &domDocInfo::standalone, 0};
// Both pointers are null because the value is the OUTPUT_INDENT bit of the document.
const DocProperty kIndent{DocProperty::INDENT, nullptr, nullptr, 0};

} /* namespace */

/* publicId ?publicId? */
static TCLDOM_METHOD(docPublicId) { return propertyMethod(ctx, objc, objv, kPublicId); }
/* systemId ?systemId? */
static TCLDOM_METHOD(docSystemId) { return propertyMethod(ctx, objc, objv, kSystemId); }
/* internalSubset ?internalSubset? */
static TCLDOM_METHOD(docInternalSubset) { return propertyMethod(ctx, objc, objv, kInternalSubset); }
/* indent ?boolean? */
static TCLDOM_METHOD(docIndent) { return propertyMethod(ctx, objc, objv, kIndent); }
/* omit-xml-declaration ?boolean? */
static TCLDOM_METHOD(docOmitXMLDeclaration) {
    return propertyMethod(ctx, objc, objv, kOmitXMLDeclaration);
}
/* encoding ?value? */
static TCLDOM_METHOD(docEncoding) { return propertyMethod(ctx, objc, objv, kEncoding); }
/* standalone ?boolean? */
static TCLDOM_METHOD(docStandalone) { return propertyMethod(ctx, objc, objv, kStandalone); }
/* mediaType ?value? */
static TCLDOM_METHOD(docMediaType) { return propertyMethod(ctx, objc, objv, kMediaType); }

/* getDefaultOutputMethod */
static TCLDOM_METHOD(docGetDefaultOutputMethod) {
    (void)objc; (void)objv;
    domDocInfo *info = ctx->doc->docInfo;
    // "xml" is the answer both when there is no record and when the record names no method; the
    // fallback is not stored.
    tcldom_SetUtf8Result(ctx->interp, info && info->method ? info->method : "xml", -1);
    return TCL_OK;
}

/* nodeType */
static TCLDOM_METHOD(docNodeType) {
    (void)objc; (void)objv;
    Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj("DOCUMENT_NODE", -1));
    return TCL_OK;
}

/* cdataSectionElements (?URI:?localname|*) ?boolean? -- the names of
 * elements whose text the XML serializer writes as CDATA sections */
static TCLDOM_METHOD(docCdataSectionElements) {
    Tcl_Interp *interp = ctx->interp;
    domDocInfo *info = ctx->doc->docInfo;
    // Null when the document has no record or no names are registered; each use below has to allow
    // for that.
    Tcl_HashTable *table = info ? info->cdataSectionElements : nullptr;
    tcldom_Utf8Arg name(objv[2]);
    // With one argument the call is a query: "*" lists the registered names, another word asks
    // whether that name is registered. A second argument adds or removes the name.
    if (objc == 3) {
        if (strcmp(name.str, "*") == 0) {
            Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
            if (table) {
                Tcl_HashSearch search;
                // The names come in hash table order, not in the order they were added.
                for (Tcl_HashEntry *h = Tcl_FirstHashEntry(table, &search); h;
                     h = Tcl_NextHashEntry(&search)) {
                    const char *key = static_cast<const char *>(Tcl_GetHashKey(table, h));
                    // No interpreter is needed for errors: the target was just made as a list, so
                    // appending can't fail for want of a valid one.
                    Tcl_ListObjAppendElement(nullptr, list, tcldom_NewUtf8Obj(key, -1));
                }
            }
            Tcl_SetObjResult(interp, list);
        } else {
            // The table is tested first, so a document without one answers 0.
            Tcl_SetObjResult(interp, Tcl_NewBooleanObj(table && Tcl_FindHashEntry(table, name.str)));
        }
        return TCL_OK;
    }
    int b;
    // Parsed before the record or the table is created, so an invalid boolean changes nothing.
    if (Tcl_GetBooleanFromObj(interp, objv[3], &b) != TCL_OK) return TCL_ERROR;
    if (b) {
        // The record may be created just now, so the pointer fetched at the top can't be relied
        // on.
        info = domEnsureDocInfo(ctx->doc);
        if (!info->cdataSectionElements) {
            info->cdataSectionElements =
                static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
            // domAlloc gives raw memory that Tcl must set up before use. Taking the table down
            // needs both steps in turn: Tcl_DeleteHashTable for the entries, then domFree for the
            // structure.
            Tcl_InitHashTable(info->cdataSectionElements, TCL_STRING_KEYS);
        }
        int isNew;
        // With string keys Tcl stores its own copy of the name, so the argument's buffer need not
        // outlive the call. Adding a name twice finds the existing entry; isNew is there because
        // Tcl requires it.
        Tcl_CreateHashEntry(info->cdataSectionElements, name.str, &isNew);
    } else if (table) {
        // Removing a name that is not registered is no error.
        Tcl_HashEntry *h = Tcl_FindHashEntry(table, name.str);
        if (h) Tcl_DeleteHashEntry(h);
        // An empty table is not kept. After adding "code" and removing it again, the count falls
        // from 1 to 0 and the pointer goes back to null, as if no name had been registered. info
        // can't be null here, because the table was reached through it.
        if (table->numEntries == 0) {
            Tcl_DeleteHashTable(table);
            domFree(table);
            info->cdataSectionElements = nullptr;
        }
    }
    // This returns the new setting, unlike the property methods above, which return the old one.
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(b));
    return TCL_OK;
}

/* renameNode nodeList name -- gives elements a new name (namespaces are
 * not touched); an error stops the loop, earlier nodes stay renamed */
static TCLDOM_METHOD(docRenameNode) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    const char *listMsg = "The first argument to the renameNode method must be a list of element nodes.";
    int n;
    Tcl_Obj **elems;
    // Tcl gets no interpreter here, so a word that is not a list yields the method's own message
    // and not Tcl's parse error.
    if (Tcl_ListObjGetElements(nullptr, objv[2], &n, &elems) != TCL_OK)
        return tcldom_setError(interp, listMsg);
    /* hold the list: resolving its elements may change their type */
    Tcl_Obj *list = objv[2];
    Tcl_IncrRefCount(list);
    tcldom_Utf8Arg name(objv[3]);
    int rc = TCL_OK;
    for (int i = 0; i < n && rc == TCL_OK; i++) {
        // A null node ends the loop without a message being set here; the result is left as the
        // lookup left it.
        domNode *node = tcldom_getNodeFromObj(interp, elems[i]);
        if (!node) {
            rc = TCL_ERROR;
        } else if (node->nodeType != ELEMENT_NODE || node == node->ownerDocument->rootNode) {
            // The root node is turned away even if its type is that of an element, since it stands
            // for the document and its name is not one to change.
            rc = tcldom_setError(interp, listMsg);
        } else {
            /* the name belongs to the table of the element's own document */
            node->nodeName = domInternElementName(node->ownerDocument, name.str);
        }
    }
    // Errors set rc and let the loop end instead of returning, so the reference taken above is
    // released on each path.
    Tcl_DecrRefCount(list);
    // Clears whatever the lookups may have left in the result; after an error the message has to
    // stay.
    if (rc == TCL_OK) Tcl_ResetResult(interp);
    return rc;
}

/* renumber -- node numbers in document order again */
static TCLDOM_METHOD(docRenumber) {
    (void)objc; (void)objv;
    // Without the flag the numbers are taken to be in order, and the walk over the document is
    // saved. The method sets no result of its own, so the script gets an empty string.
    if (ctx->doc->nodeFlags & NEEDS_RENUMBERING) domRenumberDocument(ctx->doc);
    return TCL_OK;
}

/* =========================================================================
 * The document method table
 * ========================================================================= */

extern const char *const tcldom_docUsage =
    "Usage domDoc <method> <args>, where method can be:\n"
    "    documentElement ?objVar?                \n"
    "    getElementsByTagName name               \n"
    "    getElementsByTagNameNS uri localname    \n"
    "    createElement tagName ?objVar?          \n"
    "    createElementNS uri tagName ?objVar?    \n"
    "    createCDATASection data ?objVar?        \n"
    "    createTextNode text ?objVar?            \n"
    "    createComment text ?objVar?             \n"
    "    createProcessingInstruction target data ?objVar? \n"
    "    asXML ?-indent <none,tabs,0..8>? ?-channel <channel>? ?other options - see manual?>\n"
    "    asCanonicalXML ?-channel <channel>? ?-comments <boolean>\n"
    "    asHTML ?-channel <channelId>? ?-escapeNonASCII? ?-htmlEntities?\n"
    "    asText                                  \n"
    "    asJSON ?-indent <none,0..8>?            \n"
    "    getDefaultOutputMethod                  \n"
    "    publicId ?publicId?                     \n"
    "    systemId ?systemId?                     \n"
    "    internalSubset ?internalSubset?         \n"
    "    indent ?boolean?                        \n"
    "    omit-xml-declaration ?boolean?          \n"
    "    encoding ?value?                        \n"
    "    standalone ?boolean?                    \n"
    "    mediaType ?value?                       \n"
    "    delete                                  \n"
    "    xslt ?-parameters parameterList? ?-ignoreUndeclaredParameters? ?-xsltmessagecmd cmd? "
    "<xsltDocNode> ?objVar?\n"
    "    toXSLTcmd                               \n"
    "    cdataSectionElements (?URI:?localname|*) ?boolean?\n"
    "    normalize ?-forXPath?                   \n"
    "    nodeType                                \n"
    "    hasChildNodes                           \n"
    "    childNodes                              \n"
    "    firstChild ?nodeObjVar?                 \n"
    "    lastChild ?nodeObjVar?                  \n"
    "    appendChild new                         \n"
    "    insertBefore new ref                    \n"
    "    replaceChild new old                    \n"
    "    removeChild child                       \n"
    "    ownerDocument                           \n"
    "    getElementById id                       \n"
    "    baseURI ?URI?                           \n"
    "    appendFromList nestedList               \n"
    "    appendFromScript script                 \n"
    "    insertBeforeFromScript script ref       \n"
    "    appendXML xmlString                     \n"
    "    selectNodesNamespaces ?prefixUriList?   \n"
    "    selectNodes ?-namespaces prefixUriList? ?-cache <boolean>? xpathQuery ?typeVar? \n"
    "    renameNode <nodelist> <newName>         \n"
    "    deleteXPathCache ?xpathQuery?           \n"
    "    readlock                                \n"
    "    writelock                               \n"
    "    renumber                                \n";

/* Rows in the documented method order.  A usage beginning with "<domDoc> "
 * is the whole expected text of the wrong-number-of-arguments message. */
extern const tcldom_MethodRow tcldom_docMethods[] = {
    {"documentElement", docDocumentElement, 0, 1, "?objVar?"},
    {"getElementsByTagName", docGetElementsByTagName, 1, 1, "elementName"},
    {"delete", docDelete, 0, 0, ""},
    {"createElement", docCreateElement, 1, 2, "elementName ?newObjVar?"},
    {"createCDATASection", docCreateCDATASection, 1, 2, "data ?newObjVar?"},
    {"createTextNode", docCreateTextNode, 1, 2, "data ?newObjVar?"},
    {"createComment", docCreateComment, 1, 2, "data ?newObjVar?"},
    {"createProcessingInstruction", docCreateProcessingInstruction, 2, 3,
     "target data ?newObjVar?"},
    {"createElementNS", docCreateElementNS, 2, 3, "elementName uri ?newObjVar?"},
    {"getDefaultOutputMethod", docGetDefaultOutputMethod, 0, 0, ""},
    {"asXML", tcldom_m_asXML, 0, -1, "?options?"},
    {"asHTML", tcldom_m_asHTML, 0, -1, "?options?"},
    {"getElementsByTagNameNS", docGetElementsByTagNameNS, 2, 2, "uri localname"},
    {"xslt", tcldom_m_xslt, 1, -1, TCLDOM_XSLT_USAGE},
    {"publicId", docPublicId, 0, 1, "?publicID?"},
    {"systemId", docSystemId, 0, 1, "?systemId?"},
    {"internalSubset", docInternalSubset, 0, 1, "?internalSubset?"},
    {"toXSLTcmd", tcldom_dm_toXSLTcmd, 0, 1, "?objVar?"},
    {"asText", tcldom_m_asText, 0, 0, ""},
    {"normalize", tcldom_m_normalize, 0, 1, "?-forXPath?"},
    {"indent", docIndent, 0, 1, "?boolean?"},
    {"omit-xml-declaration", docOmitXMLDeclaration, 0, 1, "?boolean?"},
    {"encoding", docEncoding, 0, 1, "?value?"},
    {"standalone", docStandalone, 0, 1, "?boolean?"},
    {"mediaType", docMediaType, 0, 1, "?value?"},
    {"nodeType", docNodeType, 0, 0, ""},
    {"cdataSectionElements", docCdataSectionElements, 1, 2,
     "<domDoc> cdataSectionElements ?URI:?localname ?boolean?"},
    {"selectNodesNamespaces", tcldom_dm_selectNodesNamespaces, 0, 1, "?prefixUriList?"},
    {"renameNode", docRenameNode, 2, 2, "<domDoc> renameNode nodeList name"},
    {"deleteXPathCache", tcldom_dm_deleteXPathCache, 0, 1, "<domDoc> deleteXPathCache ?xpathQuery?"},
    {"asCanonicalXML", tcldom_m_asCanonicalXML, 0, -1, "?options?"},
    {"getElementById", tcldom_m_getElementById, 1, 1, "id"},
    {"firstChild", tcldom_m_firstChild, 0, 1, "?nodeObjVar?"},
    {"lastChild", tcldom_m_lastChild, 0, 1, "?nodeObjVar?"},
    {"appendChild", tcldom_m_appendChild, 1, 1, "new"},
    {"removeChild", tcldom_m_removeChild, 1, 1, "child"},
    {"hasChildNodes", tcldom_m_hasChildNodes, 0, 0, ""},
    {"childNodes", tcldom_m_childNodes, 0, 0, ""},
    {"ownerDocument", tcldom_m_ownerDocument, 0, 0, ""},
    {"insertBefore", tcldom_m_insertBefore, 2, 2, "new ref"},
    {"replaceChild", tcldom_m_replaceChild, 2, 2, "new old"},
    {"appendFromList", tcldom_m_appendFromList, 1, 1, "nestedList"},
    {"appendXML", tcldom_m_appendXML, 1, 1, "xmlString"},
    {"selectNodes", tcldom_m_selectNodes, 0, -1,
     "?-namespaces prefixUriList? ?-cache <boolean>? xpathQuery ?typeVar?"},
    {"baseURI", tcldom_m_baseURI, 0, 1, "?URI?"},
    {"appendFromScript", tcldom_m_appendFromScript, 1, 1, "script"},
    {"insertBeforeFromScript", tcldom_m_insertBeforeFromScript, 2, 2, "script ref"},
    {"asJSON", tcldom_m_asJSON, 0, -1, "?options?"},
    {"jsonType", tcldom_m_jsonType, 0, 1, "?jsonType?"},
    {"readlock", tcldom_m_readlock, 1, 1, "script"},
    {"writelock", tcldom_m_writelock, 1, 1, "script"},
    {"renumber", docRenumber, 0, 0, ""},
    {nullptr, nullptr, 0, 0, nullptr}};

/* The rows after which a call through the document recomputes the
 * document element. */
bool tcldom_docMethodChangesTree(const tcldom_MethodRow *row) {
    // Methods are matched by function, not by name. A new method that can add, remove or replace
    // top-level nodes belongs in this list, so that the dispatcher recomputes the document element
    // after it, and by name in editRefused of dispatch.cpp, so that it is refused while a
    // transformation uses the document. That list is the longer one: it also holds edits such as
    // renameNode, after which nothing is recomputed.
    tcldom_MethodFn *const changing[] = {
        tcldom_m_appendChild, tcldom_m_removeChild, tcldom_m_insertBefore,
        tcldom_m_replaceChild, tcldom_m_appendFromList, tcldom_m_appendXML,
        tcldom_m_appendFromScript, tcldom_m_insertBeforeFromScript};
    for (tcldom_MethodFn *fn : changing) {
        // The test of fn keeps a null entry from matching a row without a function, such as the
        // one that ends the table.
        if (fn && row->fn == fn) return true;
    }
    return false;
}
