/*
 * xsltmatch.cpp --
 *
 *	Template selection: the rule index per mode (expanded name -> rules,
 *	and one list per node kind), the choice of the rule for a node, the
 *	built-in rules, and the instructions that invoke templates
 *	(apply-templates, apply-imports, call-template).  Also the whitespace
 *	stripping of source documents, which works on a private copy.
 */

#include "dom/domint.h"
#include "xslt/xsltint.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

/* =========================================================================
 * The index
 * ========================================================================= */

namespace {

// Orders rules from strongest to weakest: higher rank, then higher priority, then the larger
// serial. A rule of rank 2 and priority 0 therefore comes before one of rank 1 and priority 5.
// chooseRule merges two lists with the same comparison they were sorted by, so a change here
// affects both places consistently.
bool ruleBefore(const xsltRule *a, const xsltRule *b) {
    if (a->rank != b->rank) return a->rank > b->rank;
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->serial > b->serial;
}

// Turns a list into a sorted array that ends with a null pointer, the form chooseRule walks. An
// empty list gives null rather than an array holding only the terminator; ruleLists replaces that
// null by kNoRules. The array belongs to the index, the rules it points to do not.
xsltRule **toArray(std::vector<xsltRule *> &v) {
    if (v.empty()) return nullptr;
    std::stable_sort(v.begin(), v.end(), ruleBefore);
    xsltRule **a = static_cast<xsltRule **>(domAlloc((v.size() + 1) * sizeof(xsltRule *)));
    memcpy(a, v.data(), v.size() * sizeof(xsltRule *));
    a[v.size()] = nullptr;
    return a;
}

// Finds the record of an expanded name, adding it only if create is set. The index build creates
// records; lookups for source nodes pass false, so names that occur only in documents do not fill
// the table.
xsltNameRec *nameRec(xsltState *st, const char *uri, const char *local, bool create) {
    std::string key(uri);
    // The separator keeps the two parts apart: without it, URI "a" with local name "bc" and URI
    // "ab" with local name "c" would share one key. The character is not allowed in XML 1.0, so
    // neither part of a parsed name contains it.
    key += '\x01';
    key += local;
    int isNew = 0;
    Tcl_HashEntry *h = create ? Tcl_CreateHashEntry(&st->nameRecs, key.c_str(), &isNew)
                              : Tcl_FindHashEntry(&st->nameRecs, key.c_str());
    if (!h) return nullptr;
    if (isNew) {
        // Zeroed so that elemRules and attrRules are null until xsltBuildIndex fills them. A name
        // used only by attribute rules keeps elemRules null, which ruleLists checks for.
        xsltNameRec *r = static_cast<xsltNameRec *>(domAllocZero(sizeof(xsltNameRec)));
        r->qn.uri = xsltIntern(st, uri);
        r->qn.local = xsltIntern(st, local);
        Tcl_SetHashValue(h, r);
    }
    return static_cast<xsltNameRec *>(Tcl_GetHashValue(h));
}

// One bit per node kind, so a rule can go into several lists at once. node() on the child axis
// sets 1 + 4 + 8 + 16 = 29, that is everything but attributes and the root; K_ALL is the sum of
// all six bits.
enum Kinds : unsigned { K_ELEM = 1, K_ATTR = 2, K_TEXT = 4, K_COMMENT = 8, K_PI = 16, K_ROOT = 32,
                        K_ALL = 63 };

} // namespace

// Sorts each rule into the lists where a node it could match will look: by expanded name if the
// first test gives one, by target for a PI, otherwise by node kind. Rules are first collected in
// vectors per mode and turned into sorted arrays at the end. r->simple records whether being in
// the list already proves the match; if not, chooseRule runs the whole pattern.
int xsltBuildIndex(xsltState *st) {
    struct ModeLists {
        std::vector<xsltRule *> elem, attr, text, comment, pi, root;
        std::unordered_map<std::string, std::vector<xsltRule *>> piTargets;
    };
    std::vector<ModeLists> ml((size_t)st->nmodes);
    std::unordered_map<xsltNameRec *, std::vector<std::vector<xsltRule *>>> elemNames, attrNames;
    for (xsltRule *r = st->rules; r; r = r->allNext) {
        int m = r->tpl->modeId;
        const xpathAst *a = r->pattern;
        // The first node of a pattern tests the candidate itself and later ones add conditions.
        // With nothing after it, the list a rule sits in can decide the match alone; otherwise
        // simple must stay 0.
        bool last = !a->next;
        const xpathAst *test = a;
        bool attrAxis = false;
        if (test->type == AxisChild && test->child) test = test->child;
        else if (test->type == AxisAttribute) { attrAxis = true; test = test->child; }
        unsigned kinds = 0;
        xsltNameRec *rec = nullptr;
        bool simple = false;
        if (attrAxis) {
            if (!test) { kinds = K_ATTR; simple = last; }
            else if (test->type == IsAttr) {
                if (strcmp(test->strvalue, "*") == 0) { kinds = K_ATTR; simple = last; }
                else { rec = nameRec(st, "", test->strvalue, true); simple = last; }
            } else if (test->type == IsNSAttr) {
                const char *local = test->child ? test->child->strvalue : "*";
                // The list of all attributes says nothing about the namespace, so a wildcard local
                // name leaves simple false and the pattern is run.
                if (strcmp(local, "*") == 0) kinds = K_ATTR;
                else { rec = nameRec(st, test->strvalue, local, true); simple = last; }
            } else if (test->type == IsNode) {
                kinds = K_ATTR;
                simple = last;
            } else {
                kinds = K_ATTR;
            }
        } else {
            switch (test->type) {
            case IsElement:
                if (strcmp(test->strvalue, "*") == 0 && !test->intvalue) { kinds = K_ELEM; simple = last; }
                else if (!test->intvalue) { rec = nameRec(st, "", test->strvalue, true); simple = last; }
                else kinds = K_ELEM;
                break;
            case IsFQElement:
                rec = nameRec(st, test->strvalue, test->child->strvalue, true);
                simple = last;
                break;
            case IsNSElement: kinds = K_ELEM; break;
            case IsText: kinds = K_TEXT; simple = last; break;
            case IsComment: kinds = K_COMMENT; simple = last; break;
            case IsPI: kinds = K_PI; simple = last; break;
            case IsSpecificPI:
                // A PI test with a target goes into the target table only if it is the whole
                // pattern. With further steps it falls through to the general PI list and is
                // matched in full.
                if (last) {
                    /* indexed by its target */
                    r->simple = 1;
                    ml[(size_t)m].piTargets[test->strvalue].push_back(r);
                    continue;
                }
                kinds = K_PI;
                break;
            case IsNode: kinds = K_ELEM | K_TEXT | K_COMMENT | K_PI; simple = last; break;
            case IsRoot: kinds = K_ROOT; simple = last; break;
            default: kinds = K_ALL; break;
            }
        }
        r->simple = simple ? 1 : 0;
        if (rec) {
            auto &tab = attrAxis ? attrNames : elemNames;
            auto &per = tab[rec];
            // The per-mode vector is sized on first use of the name, so each name has a slot for
            // every mode and the conversion below can index it by mode number.
            if (per.empty()) per.resize((size_t)st->nmodes);
            per[(size_t)m].push_back(r);
        }
        ModeLists &l = ml[(size_t)m];
        if (kinds & K_ELEM) l.elem.push_back(r);
        if (kinds & K_ATTR) l.attr.push_back(r);
        if (kinds & K_TEXT) l.text.push_back(r);
        if (kinds & K_COMMENT) l.comment.push_back(r);
        if (kinds & K_PI) l.pi.push_back(r);
        if (kinds & K_ROOT) l.root.push_back(r);
    }
    for (int m = 0; m < st->nmodes; m++) {
        xsltMode &md = st->modes[m];
        ModeLists &l = ml[(size_t)m];
        md.anyElement = toArray(l.elem);
        md.anyAttr = toArray(l.attr);
        md.text = toArray(l.text);
        md.comment = toArray(l.comment);
        md.pi = toArray(l.pi);
        md.root = toArray(l.root);
        if (!l.piTargets.empty()) {
            md.piTargets = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
            Tcl_InitHashTable(md.piTargets, TCL_STRING_KEYS);
            for (auto &kv : l.piTargets) {
                int isNew;
                // Tcl copies string keys into the entry, so the std::string may go away with the
                // local lists.
                Tcl_HashEntry *h = Tcl_CreateHashEntry(md.piTargets, kv.first.c_str(), &isNew);
                Tcl_SetHashValue(h, toArray(kv.second));
            }
        }
    }
    for (int k = 0; k < 2; k++) {
        auto &tab = k == 0 ? elemNames : attrNames;
        for (auto &kv : tab) {
            // The array has one pointer per mode and is zeroed; modes without rules for the name
            // hold null. Element and attribute rules have separate arrays, because the same
            // expanded name may be used by both.
            xsltRule ***arr = static_cast<xsltRule ***>(domAllocZero((size_t)st->nmodes * sizeof(xsltRule **)));
            for (int m = 0; m < st->nmodes; m++) arr[m] = toArray(kv.second[(size_t)m]);
            if (k == 0) kv.first->elemRules = arr;
            else kv.first->attrRules = arr;
        }
    }
    return XSLT_OK;
}

// Frees the arrays made by toArray for the modes, but not the rules in them. Clearing the pointers
// leaves modes without rules, not modes with dangling lists.
void xsltFreeIndex(xsltState *st) {
    for (int m = 0; m < st->nmodes; m++) {
        xsltMode &md = st->modes[m];
        domFree(md.anyElement);
        domFree(md.anyAttr);
        domFree(md.text);
        domFree(md.comment);
        domFree(md.pi);
        domFree(md.root);
        md.anyElement = md.anyAttr = md.text = md.comment = md.pi = md.root = nullptr;
        if (md.piTargets) {
            Tcl_HashSearch hs;
            // Deleting a Tcl hash table frees its entries but not the values stored in them, so
            // the rule arrays have to be freed first.
            for (Tcl_HashEntry *h = Tcl_FirstHashEntry(md.piTargets, &hs); h; h = Tcl_NextHashEntry(&hs))
                domFree(Tcl_GetHashValue(h));
            Tcl_DeleteHashTable(md.piTargets);
            domFree(md.piTargets);
            md.piTargets = nullptr;
        }
    }
}

/* =========================================================================
 * Names of source nodes
 * ========================================================================= */

void xsltFreeDocNames(xsltState *st) {
    // Drops the cached names of all documents in the list. The hits are freed, but the name
    // records they refer to belong to st->nameRecs and stay. sourceName also uses this function to
    // drop a single document, by putting it alone into st->docNames.
    for (xsltDocNames *d = st->docNames; d;) {
        xsltDocNames *next = d->next;
        Tcl_HashSearch s;
        for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&d->map, &s); h; h = Tcl_NextHashEntry(&s)) {
            xsltNameHit *hit = static_cast<xsltNameHit *>(Tcl_GetHashValue(h));
            while (hit) {
                xsltNameHit *hn = hit->next;
                domFree(hit);
                hit = hn;
            }
        }
        Tcl_DeleteHashTable(&d->map);
        domFree(d);
        d = next;
    }
    st->docNames = nullptr;
}

/* The stylesheet's record of the expanded name of element or attribute n,
 * or null when no rule names it.  One string is built per distinct name
 * of a document, never per node. */
static xsltNameRec *sourceName(xsltState *st, domNode *n) {
    domDocument *doc;
    const char *nodeName;
    int nsIndex;
    if (n->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(n);
        doc = a->parentNode->ownerDocument;
        nodeName = a->nodeName;
        nsIndex = a->namespaceIndex;
    } else {
        doc = n->ownerDocument;
        nodeName = n->nodeName;
        nsIndex = n->namespaceIndex;
    }
    // The cache is a list of documents, most recently used first. A document is unlinked when
    // found and put back at the head below, so runs of nodes from one document find their map at
    // once.
    xsltDocNames **pp = &st->docNames, *d = nullptr;
    int count = 0;
    while (*pp) {
        if ((*pp)->docNumber == doc->documentNumber) {
            d = *pp;
            *pp = d->next;   /* move to the front */
            break;
        }
        count++;
        // Reached at the eighth document when none matched and the list ends there. That one is
        // dropped and a new one takes its place at the head, so at most 8 are kept. The old entry
        // is swapped into st->docNames with its next cleared, so xsltFreeDocNames frees just this
        // one, and the others are put back afterwards.
        if (count >= 8 && !(*pp)->next) {
            /* drop the least recently used one */
            xsltDocNames *old = *pp;
            *pp = nullptr;
            old->next = nullptr;
            xsltDocNames *keep = st->docNames;
            st->docNames = old;
            xsltFreeDocNames(st);
            st->docNames = keep;
            break;
        }
        pp = &(*pp)->next;
    }
    if (!d) {
        d = static_cast<xsltDocNames *>(domAllocZero(sizeof(xsltDocNames)));
        d->docNumber = doc->documentNumber;
        // The key is the address of the name, not its text. That works because a document interns
        // its names, so equal names share one pointer, and because each document has a map of its
        // own.
        Tcl_InitHashTable(&d->map, TCL_ONE_WORD_KEYS);
    }
    d->next = st->docNames;
    st->docNames = d;
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&d->map, nodeName, &isNew);
    xsltNameHit *hit = isNew ? nullptr : static_cast<xsltNameHit *>(Tcl_GetHashValue(h));
    // One spelling of a name can stand for several namespaces within a document, for example under
    // different default namespaces, so the hits for a name form a short chain told apart by
    // namespace index.
    for (xsltNameHit *x = hit; x; x = x->next)
        if (x->nsIndex == nsIndex) return x->rec;
    xsltNameHit *nh = static_cast<xsltNameHit *>(domAllocZero(sizeof(xsltNameHit)));
    nh->nsIndex = nsIndex;
    // A null record is stored as well, so a name that no rule mentions is looked up only once. It
    // also means that the name records must be complete before the first source node is asked
    // about: a record added later would not replace a remembered null.
    nh->rec = nameRec(st, xsltNodeURI(n), xsltLocalPart(nodeName), false);
    nh->next = hit;
    Tcl_SetHashValue(h, nh);
    return nh->rec;
}

/* =========================================================================
 * Choosing the rule for a node
 * ========================================================================= */

namespace {

// An empty list, just the terminator. With it, chooseRule can walk both lists without testing for
// null pointers.
xsltRule *const kNoRules[] = {nullptr};

/* Rule lists for node in mode m: the name list and the kind list. */
void ruleLists(xsltState *st, domNode *node, int m, xsltRule *const **named,
               xsltRule *const **general) {
    xsltMode &md = st->modes[m];
    *named = kNoRules;
    xsltRule **g = nullptr;
    switch (node->nodeType) {
    case ELEMENT_NODE:
        // The root node has type ELEMENT_NODE but is served by the root rules only; no name rule
        // or rule for any element is considered for it.
        if (xsltIsRoot(node)) { g = md.root; break; }
        g = md.anyElement;
        // When no rule names an element or attribute, the cache in sourceName is not touched at
        // all.
        if (st->nameRecs.numEntries) {
            xsltNameRec *rec = sourceName(st, node);
            if (rec && rec->elemRules && rec->elemRules[m]) *named = rec->elemRules[m];
        }
        break;
    case ATTRIBUTE_NODE:
        g = md.anyAttr;
        if (st->nameRecs.numEntries) {
            xsltNameRec *rec = sourceName(st, node);
            if (rec && rec->attrRules && rec->attrRules[m]) *named = rec->attrRules[m];
        }
        break;
    case TEXT_NODE:
    case CDATA_SECTION_NODE: g = md.text; break;
    case COMMENT_NODE: g = md.comment; break;
    case PROCESSING_INSTRUCTION_NODE:
        g = md.pi;
        if (md.piTargets) {
            domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(node);
            // Tcl needs a terminated key, while the target is given by pointer and length, so it
            // is copied first.
            std::string target(pi->targetValue, (size_t)pi->targetLength);
            Tcl_HashEntry *h = Tcl_FindHashEntry(md.piTargets, target.c_str());
            if (h) *named = static_cast<xsltRule **>(Tcl_GetHashValue(h));
        }
        break;
    default: break;
    }
    *general = g ? g : kNoRules;
}

/* Walks both lists in rule order; returns the first rule that matches
 * (null with rc 0 when none), honouring the rank window [lo, hi] and
 * skipping 'skip'. */
int chooseRule(xsltState *st, domNode *node, int m, int lo, int hi, const xsltTemplate *skip,
               xsltRule **chosen) {
    *chosen = nullptr;
    // Merges two lists that are each sorted by ruleBefore, so the first rule that passes is the
    // best one and the rest need not be tried. If an element has a named rule of priority 0 and a
    // general rule of priority -0.5, both of the same rank, the named one is looked at first and
    // the general one only if the first is rejected.
    xsltRule *const *a, *const *b;
    ruleLists(st, node, m, &a, &b);
    while (*a || *b) {
        xsltRule *r;
        if (*a && (!*b || ruleBefore(*a, *b))) r = *a++;
        else r = *b++;
        // Ranks outside the window are stepped over rather than ending the loop, since higher
        // ranks come first and admissible ones may follow. apply-imports uses the window and skip;
        // applyOne passes bounds that admit all ranks from 0 up.
        if (r->rank < lo || r->rank > hi || r->tpl == skip) continue;
        if (!r->simple) {
            char *msg = nullptr;
            int rc = xpathMatches(r->pattern, r->tpl->node, node, &st->xcbs, &msg);
            if (rc < 0) return xsltErrorOwned(st, r->tpl->node, msg);
            domFree(msg);
            if (!rc) continue;
        }
        *chosen = r;
        return XSLT_OK;
    }
    return XSLT_OK;
}

// The with-param values of one apply-templates, carried along through built-in rules until a
// template takes them. Everything is borrowed: the values live in the vector of
// xsltApplyTemplates, which must outlast the whole loop over the nodes.
struct Passed {
    xsltValue     *vals;
    xsltWithParam *defs;
    int            n;
};

// Declared early because the calls are circular: applyOne falls back on builtin, which reaches
// builtinChildren, which calls applyOne for each child.
int applyOne(xsltState *st, domNode *node, xpathResultSet *ctxSet, int pos, int m,
             const Passed &p, domNode *errNode);

/* The built-in rule for elements and the root node: templates applied to
 * the children, in the same mode, with the parameters passed on. */
int builtinChildren(xsltState *st, domNode *node, int m, const Passed &p, domNode *errNode) {
    if (!node->firstChild) return XSLT_OK;
    // Built-in rules nest once per level of the document, so they count towards the same limit as
    // apply-templates. Each way out of the function has to undo the increment, the two error
    // returns included. An error already in st->err is kept, because the first message is closer
    // to the cause.
    if (++st->applyDepth > st->maxApplyDepth) {
        st->applyDepth--;
        if (!st->err)
            st->err = domStrdup("Maximum nested apply templates reached (potential infinite template recursion?).");
        return XSLT_ERR;
    }
    if (xsltStackCheck(st, errNode)) { st->applyDepth--; return XSLT_ERR; }
    // The children are gathered into a node-set first because they form the context in which the
    // templates run: each child gets its index in the set as position. Attributes are not in the
    // child list, so the built-in rule does not process them.
    xpathResultSet kids;
    xpathRSInit(&kids);
    for (domNode *c = node->firstChild; c; c = c->nextSibling) rsAddNodeFast(&kids, c);
    int rc = XSLT_OK;
    for (int i = 0; i < kids.nr_nodes && !rc; i++) rc = applyOne(st, kids.nodes[i], &kids, i, m, p, errNode);
    xpathRSFree(&kids);
    st->applyDepth--;
    return rc;
}

// Applied when no rule matches. Elements and the root pass on to their children, text and
// attributes write their value to the result, and comments and processing instructions end in the
// default case and produce nothing.
int builtin(xsltState *st, domNode *node, int m, const Passed &p, domNode *errNode) {
    switch (node->nodeType) {
    case ELEMENT_NODE:
        return builtinChildren(st, node, m, p, errNode);
    case TEXT_NODE:
    case CDATA_SECTION_NODE: {
        domTextNode *t = coerceToTextNode(node);
        xsltAppendText(st, domTextValue(t), t->valueLength, 0);
        return XSLT_OK;
    }
    case ATTRIBUTE_NODE: {
        domAttrNode *a = coerceToAttrNode(node);
        xsltAppendText(st, a->nodeValue, a->valueLength, 0);
        return XSLT_OK;
    }
    default:
        return XSLT_OK;
    }
}

int applyOne(xsltState *st, domNode *node, xpathResultSet *ctxSet, int pos, int m,
             const Passed &p, domNode *errNode) {
    xsltRule *r;
    if (chooseRule(st, node, m, 0, 0x7fffffff, nullptr, &r)) return XSLT_ERR;
    if (!r) return builtin(st, node, m, p, errNode);
    return xsltRunTemplate(st, r->tpl, node, ctxSet, pos, p.vals, p.defs, p.n);
}

/* Evaluates the with-param children of in, in the caller's context. */
int evalParams(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos,
               std::vector<xsltValue> &vals) {
    // Runs before any frame is pushed for a called template, so variables in the expressions
    // resolve in the caller's frame. resize zeroes the new values; if one evaluation fails, the
    // entries after it are still zeroed, and freeParams can go over the whole vector.
    vals.resize((size_t)in->nparams);
    for (int i = 0; i < in->nparams; i++) {
        xsltValue &v = vals[(size_t)i];
        memset(&v, 0, sizeof v);
        xpathRSInit(&v.rs);
        xsltWithParam &wp = in->params[i];
        if (wp.select) {
            if (xsltEval(st, wp.node, wp.select, node, ctxSet, pos, &v.rs)) return XSLT_ERR;
            v.set = v.owned = 1;
        } else if (wp.body) {
            if (xsltBodyToRtf(st, wp.body, wp.slotLo, wp.slotHi, node, ctxSet, pos, &v)) return XSLT_ERR;
        } else {
            // A with-param with neither select nor content has the empty string as its value, and
            // counts as set.
            rsSetString(&v.rs, "");
            v.set = v.owned = 1;
        }
    }
    return XSLT_OK;
}

void freeParams(xsltState *st, std::vector<xsltValue> &vals) {
    for (xsltValue &v : vals) xsltValueClear(st, &v);
}

} // namespace

// Runs one template for one node in a frame of its own. Parameters are matched by name; a passed
// value that the template does not declare is ignored, and a declared one that was not passed is
// left as xsltPushFrame set it up. The frame and the current template are restored whether the
// body succeeds or not, as rc is returned only at the end.
int xsltRunTemplate(xsltState *st, xsltTemplate *tpl, domNode *node, xpathResultSet *ctxSet,
                    int ctxPos, xsltValue *passed, xsltWithParam *passedDefs, int npassed) {
    if (xsltStackCheck(st, tpl->node)) return XSLT_ERR;
    int base = xsltPushFrame(st, tpl->nslots);
    for (int k = 0; k < tpl->nparams; k++) {
        for (int i = 0; i < npassed; i++) {
            if (!xsltSameName(passedDefs[i].name, tpl->paramNames[k])) continue;
            xsltValue &dst = st->slots[base + tpl->paramSlots[k]];
            // The value is borrowed and marked as not owned, because the same values are handed to
            // the template of each selected node. If the frame owned them, they would be freed
            // after the first node.
            xsltBorrow(&passed[i].rs, &dst.rs);
            dst.set = 1;
            dst.owned = 0;
            break;
        }
    }
    int savedBase = st->frameBase;
    xsltTemplate *savedTpl = st->currentTemplate;
    st->frameBase = base;
    // Remembered for xsl:apply-imports, which derives its mode and its range of ranks from the
    // current template.
    st->currentTemplate = tpl;
    int rc = xsltExecBody(st, tpl->body, 0, 0, node, ctxSet, ctxPos);
    st->frameBase = savedBase;
    st->currentTemplate = savedTpl;
    xsltPopFrame(st, base);
    return rc;
}

// Evaluates the parameters once and then processes the nodes in the order given. in may be null,
// in which case there are no parameters and errors carry no instruction node. The first failure
// stops the loop.
int xsltApplyTemplates(xsltState *st, xsltInstr *in, xpathResultSet *nodes, int modeId,
                       domNode *currentNode, xpathResultSet *ctxSet, int ctxPos) {
    if (st->applyDepth + 1 > st->maxApplyDepth) {
        if (!st->err)
            st->err = domStrdup("Maximum nested apply templates reached (potential infinite template recursion?).");
        return XSLT_ERR;
    }
    std::vector<xsltValue> vals;
    int rc = XSLT_OK;
    if (in && in->nparams) rc = evalParams(st, in, currentNode, ctxSet, ctxPos, vals);
    if (!rc) {
        // Raised only after the parameters are evaluated, and lowered after the loop on success
        // and failure alike, so the count is balanced for the caller.
        st->applyDepth++;
        Passed p{vals.data(), in ? in->params : nullptr, (int)vals.size()};
        domNode *errNode = in ? in->node : nullptr;
        for (int i = 0; i < nodes->nr_nodes && !rc; i++)
            rc = applyOne(st, nodes->nodes[i], nodes, i, modeId, p, errNode);
        st->applyDepth--;
    }
    freeParams(st, vals);
    return rc;
}

// Looks for a rule again for the same node and mode, but only among modules imported by the one
// that holds the current template. If none is found the built-in rule applies. No parameters are
// passed on, in line with XSLT 1.0.
int xsltApplyImports(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                     int ctxPos) {
    xsltTemplate *cur = st->currentTemplate;
    if (!cur) return xsltError(st, in->node, "xsl:apply-imports not allowed here!");
    if (xsltStackCheck(st, in->node)) return XSLT_ERR;
    xsltRule *r;
    // The window runs from lowRank to one below the module's own rank. With lowRank 2 and rank 5,
    // ranks 2 to 4 qualify. If lowRank equals rank, the window is empty, chooseRule finds nothing
    // and the built-in rule is used.
    int hi = cur->module->rank - 1;
    if (chooseRule(st, node, cur->modeId, cur->module->lowRank, hi, cur, &r)) return XSLT_ERR;
    if (++st->applyDepth > st->maxApplyDepth) {
        st->applyDepth--;
        if (!st->err)
            st->err = domStrdup("Maximum nested apply templates reached (potential infinite template recursion?).");
        return XSLT_ERR;
    }
    int rc;
    if (r) {
        rc = xsltRunTemplate(st, r->tpl, node, ctxSet, ctxPos, nullptr, nullptr, 0);
    } else {
        Passed p{nullptr, nullptr, 0};
        rc = builtin(st, node, cur->modeId, p, in->node);
    }
    st->applyDepth--;
    return rc;
}

// Calls a named template with the caller's node, context set and position unchanged. The callee
// and the slot of each parameter are already resolved in the instruction, so no names are compared
// here, unlike in xsltRunTemplate.
int xsltCallTemplate(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                     int ctxPos) {
    xsltTemplate *tpl = in->callee;
    if (st->callDepth >= XSLT_MAX_CALL_DEPTH)
        return xsltError(st, in->node, "Maximum nested template calls reached (potential infinite recursion?).");
    if (xsltStackCheck(st, in->node)) return XSLT_ERR;
    // The new frame is pushed before the parameters are evaluated, but st->frameBase still points
    // to the caller's frame until they are done. Setting it earlier would make the select
    // expressions read the callee's empty slots.
    int base = xsltPushFrame(st, tpl->nslots);
    int rc = XSLT_OK;
    for (int i = 0; i < in->nparams && !rc; i++) {
        if (in->paramSlots[i] < 0) continue;   /* the callee declares no such param */
        xsltWithParam &wp = in->params[i];
        xsltValue v;
        memset(&v, 0, sizeof v);
        xpathRSInit(&v.rs);
        if (wp.select) {
            rc = xsltEval(st, wp.node, wp.select, node, ctxSet, ctxPos, &v.rs);
            // Marked as owned before rc is looked at, so that xsltValueClear below also releases
            // what a failed evaluation may have left.
            v.set = v.owned = 1;
        } else if (wp.body) {
            rc = xsltBodyToRtf(st, wp.body, wp.slotLo, wp.slotHi, node, ctxSet, ctxPos, &v);
        } else {
            rsSetString(&v.rs, "");
            v.set = v.owned = 1;
        }
        if (rc) { xsltValueClear(st, &v); break; }
        xsltValue &dst = st->slots[base + in->paramSlots[i]];
        // The slot is cleared first in case an earlier with-param has filled it. The assignment
        // then moves v into the frame: v is not cleared here, since the slot now owns the value.
        xsltValueClear(st, &dst);
        dst = v;
    }
    if (!rc) {
        int savedBase = st->frameBase;
        // st->currentTemplate is deliberately left alone in this function: in XSLT a call by name
        // does not change the current template rule, so apply-imports inside the callee still
        // refers to the rule that was running.
        st->frameBase = base;
        st->callDepth++;
        rc = xsltExecBody(st, tpl->body, 0, 0, node, ctxSet, ctxPos);
        st->callDepth--;
        st->frameBase = savedBase;
    }
    xsltPopFrame(st, base);
    return rc;
}

/* =========================================================================
 * Whitespace stripping of source documents
 * ========================================================================= */

int xsltStripsElement(xsltState *st, domNode *el) {
    // Picks the strongest of the strip-space and preserve-space rules that fit the element: by
    // rank, then priority, then the later serial. A rule without a URI fits every element, one
    // with a URI but no local name fits the whole namespace. If none fits, the result is 0 and
    // whitespace is kept.
    const xsltSpaceRule *best = nullptr;
    const char *uri = nullptr, *local = nullptr;
    for (int i = 0; i < st->nspaceRules; i++) {
        const xsltSpaceRule &r = st->spaceRules[i];
        if (r.uri) {
            // The names are worked out only when the first rule with a URI needs them.
            if (!uri) {
                uri = xsltNodeURI(el);
                local = xsltLocalPart(el->nodeName);
            }
            if (strcmp(r.uri, uri) != 0) continue;
            if (r.local && strcmp(r.local, local) != 0) continue;
        }
        if (!best || r.rank > best->rank ||
            (r.rank == best->rank &&
             (r.priority > best->priority || (r.priority == best->priority && r.serial > best->serial))))
            best = &r;
    }
    return best && best->strip;
}

namespace {

/* Walks the elements of doc in document order, telling for each text
 * child whether it is stripped; visit returns false to stop. */
template <class Visit>
void walkStrip(xsltState *st, domDocument *doc, Visit visit) {
    // Decisions are kept per name and namespace index, so the rules are searched for one element
    // of each kind rather than for all. The walk uses its own stack of frames, so deeply nested
    // documents do not use up the call stack.
    std::unordered_map<uint64_t, int> decisions;   /* (name pointer, ns) -> strip */
    struct Frame { domNode *el; domNode *child; int strip; int preserve; };
    std::vector<Frame> stack;
    auto decide = [&](domNode *el) {
        uint64_t key = (uint64_t)(uintptr_t)el->nodeName * 31u + (uint64_t)el->namespaceIndex;
        auto it = decisions.find(key);
        if (it != decisions.end()) return it->second;
        int s = xsltStripsElement(st, el);
        decisions[key] = s;
        return s;
    };
    stack.push_back(Frame{doc->rootNode, doc->rootNode->firstChild, 0, 0});
    while (!stack.empty()) {
        Frame &f = stack.back();
        domNode *c = f.child;
        if (!c) { stack.pop_back(); continue; }
        // The next sibling is stored before anything else happens, because pushing a frame below
        // may move the stack's storage and leave f dangling. For the same reason preserve is read
        // from f before the push, and f is not used after it.
        f.child = c->nextSibling;
        if (c->nodeType == ELEMENT_NODE) {
            // xml:space is inherited: an element starts with its parent's state, preserve and
            // default change it, and any other value leaves it as it was. While it is in force,
            // preserve overrides a strip rule.
            int preserve = f.preserve;
            for (domAttrNode *a = c->firstAttr; a; a = a->nextSibling) {
                if (strcmp(a->nodeName, "xml:space") == 0) {
                    if (strcmp(a->nodeValue, "preserve") == 0) preserve = 1;
                    else if (strcmp(a->nodeValue, "default") == 0) preserve = 0;
                }
            }
            int strip = decide(c);
            stack.push_back(Frame{c, c->firstChild, strip, preserve});
            if (!visit(c, false)) return;
            continue;
        }
        bool ws = false;
        if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) {
            domTextNode *t = coerceToTextNode(c);
            // Only text made up wholly of whitespace is stripped, and only if its parent's name
            // says so. Text directly under the root node is never reported as strippable.
            ws = f.el != doc->rootNode && f.strip && !f.preserve &&
                 xsltAllWS(domTextValue(t), t->valueLength);
        }
        if (!visit(c, ws)) return;
    }
}

// Namespace indexes count within one document, so an index from the source means nothing in the
// copy. The namespace is registered there by prefix and URI and the new index is used. Null stands
// for no namespace.
domNS *mapNS(domDocument *to, domDocument *from, int index) {
    if (!index) return nullptr;
    domNS *ns = domGetNamespaceByIndex(from, index);
    if (!ns) return nullptr;
    return domNewNamespace(to, ns->prefix, ns->uri);
}

const auto linkLast = domLinkLastChild;

/* A shallow copy of element, text, comment or PI n appended to parent of
 * another document. */
domNode *copyShallow(domNode *n, domNode *parent) {
    domDocument *to = parent->ownerDocument, *from = n->ownerDocument;
    switch (n->nodeType) {
    case ELEMENT_NODE: {
        domNode *e = static_cast<domNode *>(domAllocZero(sizeof(domNode)));
        e->nodeType = ELEMENT_NODE;
        e->ownerDocument = to;
        // Numbers are given out as nodes are copied, and walkStrip delivers them in document
        // order, so they rise in document order in the copy too.
        e->nodeNumber = to->nextNodeNumber++;
        e->nodeName = domInternElementName(to, n->nodeName);
        domNS *ns = mapNS(to, from, n->namespaceIndex);
        e->namespaceIndex = ns ? ns->index : 0;
        // tail points to the link that the next attribute has to fill, first the element's own and
        // then that of the last attribute, which keeps the attributes in source order without
        // walking the list.
        domAttrNode **tail = &e->firstAttr;
        for (domAttrNode *a = n->firstAttr; a; a = a->nextSibling) {
            domAttrNode *c = static_cast<domAttrNode *>(domAllocZero(sizeof(domAttrNode)));
            c->nodeType = ATTRIBUTE_NODE;
            // Only these two flags are carried over. An ID attribute is also registered with the
            // new document below, since its ID table starts without the source's entries.
            c->nodeFlags = a->nodeFlags & (IS_ID_ATTRIBUTE | IS_NS_DECLARATION);
            c->nodeName = domInternAttributeName(to, a->nodeName);
            c->nodeValue = domStrndup(a->nodeValue, (size_t)a->valueLength);
            c->valueLength = a->valueLength;
            c->parentNode = e;
            domNS *ans = mapNS(to, from, a->namespaceIndex);
            c->namespaceIndex = ans ? ans->index : 0;
            *tail = c;
            tail = &c->nextSibling;
            if (c->nodeFlags & IS_ID_ATTRIBUTE) domRegisterId(to, e, c->nodeValue);
        }
        linkLast(parent, e);
        // The base URI is held in a table of the source document with the node's address as key,
        // so it has to be looked up under n and set again for e.
        if (n->nodeFlags & HAS_BASE_URI) {
            Tcl_HashEntry *h = Tcl_FindHashEntry(from->baseURITable, (char *)n);
            if (h) domSetNodeBaseURI(e, static_cast<const char *>(Tcl_GetHashValue(h)));
        }
        return e;
    }
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: {
        domTextNode *t = coerceToTextNode(n);
        domTextNode *c = domAllocTextRecord(0);
        c->nodeType = t->nodeType;
        c->nodeFlags = t->nodeFlags & DISABLE_OUTPUT_ESCAPING;
        c->ownerDocument = to;
        c->nodeNumber = to->nextNodeNumber++;
        *domTextValueSlot(c) = static_cast<char *>(domAlloc((size_t)t->valueLength + 1));
        memcpy(domTextValue(c), domTextValue(t), (size_t)t->valueLength);
        c->valueLength = t->valueLength;
        linkLast(parent, asNode(c));
        return asNode(c);
    }
    case PROCESSING_INSTRUCTION_NODE: {
        domProcessingInstructionNode *p = coerceToProcessingInstructionNode(n);
        domProcessingInstructionNode *c = domNewProcessingInstructionNode(
            to, p->targetValue, p->targetLength, p->dataValue, p->dataLength);
        // The new node is taken off the fragment list before it is linked under its parent, so
        // that it does not hang in two places.
        domPopFragmentHead(asNode(c));
        linkLast(parent, asNode(c));
        return asNode(c);
    }
    default:
        return nullptr;
    }
}

} // namespace

// Gives the document to transform: src itself if there is nothing to strip, otherwise a copy
// without the stripped text, also kept in st->strippedCopy. src is not changed. The first walk
// only asks whether any text would go and stops at the first one, so the cost of copying arises
// only when it is needed.
int xsltPrepareSource(xsltState *st, domDocument *src, domDocument **use) {
    *use = src;
    if (!st->nspaceRules) return XSLT_OK;
    bool any = false;
    walkStrip(st, src, [&](domNode *, bool ws) {
        if (ws) { any = true; return false; }
        return true;
    });
    if (!any) return XSLT_OK;
    const char *base = domGetBaseURI(src->rootNode);
    domDocument *doc = domCreateDoc(base, 0);
    /* copy with the stripped text left out: a parallel stack of parents */
    std::vector<std::pair<domNode *, domNode *>> parents;   /* source parent -> copy */
    // The top of this stack is the innermost copied element that may still receive children. For
    // <a><b/><c/></a> it holds root, a, b after b; c has a as its parent, so b is popped and c is
    // appended to the copy of a. The walk goes parent before child, so the parent sought is still
    // on the stack.
    parents.push_back({src->rootNode, doc->rootNode});
    walkStrip(st, src, [&](domNode *n, bool ws) {
        domNode *sp = n->parentNode ? n->parentNode : src->rootNode;
        while (parents.back().first != sp) parents.pop_back();
        // Skipping the node before copyShallow is the whole of the stripping; text has no
        // children, so nothing below it is lost.
        if (ws) return true;
        domNode *c = copyShallow(n, parents.back().second);
        if (c && n->nodeType == ELEMENT_NODE) parents.push_back({n, c});
        return true;
    });
    if (src->unparsedEntityTable) {
        doc->unparsedEntityTable = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
        Tcl_InitHashTable(doc->unparsedEntityTable, TCL_STRING_KEYS);
        Tcl_HashSearch s;
        for (Tcl_HashEntry *h = Tcl_FirstHashEntry(src->unparsedEntityTable, &s); h;
             h = Tcl_NextHashEntry(&s)) {
            int isNew;
            Tcl_HashEntry *n = Tcl_CreateHashEntry(
                doc->unparsedEntityTable, Tcl_GetHashKey(src->unparsedEntityTable, h), &isNew);
            const char *v = static_cast<const char *>(Tcl_GetHashValue(h));
            // Keys and values are duplicated, since the two documents are freed separately; a null
            // value stays null.
            Tcl_SetHashValue(n, v ? domStrdup(v) : nullptr);
        }
    }
    domSetDocumentElement(doc);
    st->strippedCopy = doc;
    *use = doc;
    return XSLT_OK;
}

// Strips doc itself instead of a copy, so the caller must be free to change it. The nodes are
// collected first and removed afterwards, which keeps the tree unchanged while walkStrip is still
// following its sibling links.
void xsltStripInPlace(xsltState *st, domDocument *doc) {
    std::vector<domNode *> gone;
    walkStrip(st, doc, [&](domNode *n, bool ws) {
        if (ws) gone.push_back(n);
        return true;
    });
    for (domNode *n : gone) {
        domUnlinkNode(n);
        domFreeNode(n, nullptr, nullptr, 0);
    }
}
