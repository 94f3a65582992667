/*
 * xpathapi.cpp --
 *
 *	A driver for the engine functions that the XSLT processor builds on
 *	and no script reaches directly: pattern matching (xpathMatches),
 *	default priorities (xpathGetPrio), copying into another tree
 *	(domCopyTo), copies of values (rsCopy) and xpathEval with its
 *	callbacks and its cache of parsed expressions.
 *
 *	It links the extension's object files and hosts an interpreter with
 *	the extension initialised, so that documents are parsed and shown by
 *	the package's own commands.  Each run does one command and prints its
 *	answer; tests/xpathapi.test compares the answers.
 *
 *	    sylv_unit match xml pattern
 *	        two lines: "matches:" and the paths of the nodes (attributes
 *	        and namespace declarations among them) that match the
 *	        pattern, then "selects:" and the nodes the pattern selects as
 *	        an expression from any node of the document; matched once
 *	        without and once with a pattern cache, and a line more where
 *	        the two differ
 *	    sylv_unit prio pattern ...
 *	        the default priority of each pattern, one per line
 *	    sylv_unit eval xml context expr ?prefix uri ...?
 *	        the value of expr at the first node that context selects
 *	    sylv_unit cache xml
 *	        xpathEval through one cache table with changing prefixes
 *	    sylv_unit copy xml source target-xml target copyNS ?check?
 *	        the code of domCopyTo, the target document afterwards and the
 *	        value of check at its root; target-xml "-" copies within the
 *	        source document
 *	    sylv_unit rscopy xml
 *	        copies of every kind of value, used after the original is gone
 *
 *	One space in front of an argument is dropped (Tcl's exec reads words
 *	that start with "<" as redirections, so a test puts a space in front).
 *
 *	Patterns and expressions may use the prefix q (urn:q), the variables
 *	$n (3), $s ("a b") and $es (the e elements), and the functions
 *	key(name, value) (the elements whose attribute name has that value),
 *	twice(x) and fail().
 */

#include "script/tcldom.h"
#include "xpath/domxpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int Sylv_Init(Tcl_Interp *interp);

namespace {

Tcl_Interp *interp;

[[noreturn]] void die(const char *what, const char *detail) {
    fprintf(stderr, "sylv_unit: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

/* Runs a command of the extension and returns its result. */
std::string run(std::vector<const char *> words) {
    std::vector<Tcl_Obj *> objv;
    for (const char *w : words) {
        Tcl_Obj *o = Tcl_NewStringObj(w, -1);
        Tcl_IncrRefCount(o);
        objv.push_back(o);
    }
    int rc = Tcl_EvalObjv(interp, (int)objv.size(), objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj *o : objv) Tcl_DecrRefCount(o);
    if (rc != TCL_OK) die("command failed", Tcl_GetStringResult(interp));
    return Tcl_GetStringResult(interp);
}

/* A document parsed by "dom parse", deleted through its handle. */
struct Doc {
    std::string handle;
    domDocument *doc = nullptr;
    explicit Doc(const char *xml) {
        handle = run({"dom", "parse", "-keepCDATA", xml});
        const char *err = nullptr;
        doc = tcldom_getDocumentFromName(interp, handle.c_str(), &err);
        if (!doc) die("no document", err);
    }
    ~Doc() { run({handle.c_str(), "delete"}); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    std::string asXML() { return run({handle.c_str(), "asXML", "-indent", "none"}); }
    domNode *root() { return doc->rootNode; }
};

char qPrefix[] = "q", qURI[] = "urn:q";
char *qMappings[] = {qPrefix, qURI, nullptr};

/* Every node of the document in document order: the root node, and each
 * element followed by its attributes (declarations among them). */
std::vector<domNode *> allNodes(domDocument *doc) {
    std::vector<domNode *> out;
    domNode *root = doc->rootNode;
    for (domNode *n = root; n; n = domNextInSubtree(n, root)) {
        out.push_back(n);
        if (n->nodeType == ELEMENT_NODE)
            for (domAttrNode *a = n->firstAttr; a; a = a->nextSibling)
                out.push_back(reinterpret_cast<domNode *>(a));
    }
    return out;
}

std::string pathOf(domNode *n) {
    char *p = xpathNodeToXPath(n, 0);
    std::string s = p;
    domFree(p);
    return s;
}

/* A value as "type: value", node-sets as their paths. */
std::string describe(const xpathResultSet &rs) {
    std::string out = xpathResultType2string(rs.type);
    out += ":";
    if (rs.type == xNodeSetResult) {
        for (int i = 0; i < rs.nr_nodes; i++) out += " " + pathOf(rs.nodes[i]);
    } else if (rs.type != EmptyResult) {
        char *s = xpathFuncString(&rs);
        out += " ";
        out += s;
        domFree(s);
    }
    return out;
}

/* ----- callbacks ------------------------------------------------------- */

int varCB(void *clientData, char *name, char *uri, xpathResultSet *result, char **errMsg) {
    domDocument *doc = static_cast<domDocument *>(clientData);
    if (uri) {
        *errMsg = xpathMsg("no variable {%s}%s", uri, name);
        return XPATH_EVAL_ERR;
    }
    if (strcmp(name, "n") == 0) {
        rsSetLong(result, 3);
    } else if (strcmp(name, "s") == 0) {
        rsSetString(result, "a b");
    } else if (strcmp(name, "es") == 0) {
        xpathRSFree(result);
        for (domNode *n : allNodes(doc))
            if (n->nodeType == ELEMENT_NODE && strcmp(n->nodeName, "e") == 0) rsAddNode(result, n);
    } else {
        *errMsg = xpathMsg("no variable %s", name);
        return XPATH_EVAL_ERR;
    }
    return XPATH_OK;
}

int funcCB(void *clientData, char *name, domNode *, int, xpathResultSet *, domNode *, int argc,
           xpathResultSet **args, xpathResultSet *result, char **errMsg) {
    domDocument *doc = static_cast<domDocument *>(clientData);
    if (strcmp(name, "key") == 0 && argc == 2) {
        char *attr = xpathFuncString(args[0]);
        char *value = xpathFuncString(args[1]);
        xpathRSFree(result);
        for (domNode *n : allNodes(doc)) {
            if (n->nodeType != ELEMENT_NODE) continue;
            domAttrNode *a = domGetAttributeNode(n, attr);
            if (a && strcmp(a->nodeValue, value) == 0) rsAddNode(result, n);
        }
        domFree(attr);
        domFree(value);
        return XPATH_OK;
    }
    if (strcmp(name, "twice") == 0 && argc == 1) {
        int nan;
        rsSetNumber(result, 2 * xpathFuncNumber(args[0], &nan));
        return XPATH_OK;
    }
    if (strcmp(name, "fail") == 0) {
        *errMsg = xpathMsg("fail() was called");
        return XPATH_EVAL_ERR;
    }
    *errMsg = xpathMsg("unknown function %s/%d", name, argc);
    return XPATH_EVAL_ERR;
}

xpathCBs callbacksFor(domDocument *doc) {
    return xpathCBs{varCB, doc, funcCB, doc};
}

/* The first node expr selects at the root, or null. */
domNode *select(Doc &d, const char *expr) {
    if (strcmp(expr, "/") == 0) return d.root();
    xpathCBs cbs = callbacksFor(d.doc);
    xpathResultSet rs;
    char *msg = nullptr;
    int rc = xpathEval(d.root(), d.root(), expr, qMappings, &cbs, nullptr, nullptr, &msg, &rs);
    if (rc) die("selecting failed", msg);
    domNode *n = rs.type == xNodeSetResult && rs.nr_nodes ? rs.nodes[0] : nullptr;
    xpathRSFree(&rs);
    if (!n) die("nothing selected by", expr);
    return n;
}

/* ----- the commands ---------------------------------------------------- */

int matchCmd(const char *xml, const char *pattern) {
    Doc d(xml);
    xpathCBs cbs = callbacksFor(d.doc);
    std::vector<domNode *> nodes = allNodes(d.doc);
    char *msg = nullptr;

    xpathAst *t = nullptr;
    int rc = xpathParse(pattern, d.root(), XPATH_TEMPLATE_PATTERN, qMappings, nullptr, &t, &msg);
    if (rc) {
        printf("error %d: %s\n", rc, msg);
        domFree(msg);
        return 0;
    }
    /* once on its own, once with a pattern cache kept over all the nodes
     * (as a transformation keeps one): the answers must not differ */
    std::string matches = "matches:", cachedMatches = "matches:";
    xpathPatternCache *pc = xpathPatternCacheNew();
    for (int pass = 0; pass < 2; pass++) {
        cbs.patterns = pass ? pc : nullptr;
        std::string &out = pass ? cachedMatches : matches;
        for (domNode *n : nodes) {
            rc = xpathMatches(t, d.root(), n, &cbs, &msg);
            if (rc < 0) {
                printf("error %d: %s\n", rc, msg);
                domFree(msg);
                xpathFreeAst(t);
                xpathPatternCacheFree(pc);
                return 0;
            }
            if (rc) out += " " + pathOf(n);
        }
    }
    cbs.patterns = nullptr;
    xpathPatternCacheFree(pc);
    xpathFreeAst(t);
    if (cachedMatches != matches) printf("with a pattern cache: %s\n", cachedMatches.c_str());

    /* the pattern as an expression from every node */
    std::vector<bool> selected(nodes.size());
    for (domNode *c : nodes) {
        xpathResultSet rs;
        rc = xpathEval(c, d.root(), pattern, qMappings, &cbs, nullptr, nullptr, &msg, &rs);
        if (rc) {
            printf("%s\nerror %d: %s\n", matches.c_str(), rc, msg);
            domFree(msg);
            return 0;
        }
        for (int i = 0; rs.type == xNodeSetResult && i < rs.nr_nodes; i++)
            for (size_t k = 0; k < nodes.size(); k++)
                if (nodes[k] == rs.nodes[i]) selected[k] = true;
        xpathRSFree(&rs);
    }
    std::string selects = "selects:";
    for (size_t k = 0; k < nodes.size(); k++)
        if (selected[k]) selects += " " + pathOf(nodes[k]);
    printf("%s\n%s\n", matches.c_str(), selects.c_str());
    return 0;
}

int prioCmd(int n, char **patterns) {
    Doc d("<r/>");
    for (int i = 0; i < n; i++) {
        xpathAst *t = nullptr;
        char *msg = nullptr;
        int rc = xpathParse(patterns[i], d.root(), XPATH_TEMPLATE_PATTERN, qMappings, nullptr, &t,
                            &msg);
        if (rc) {
            printf("error %d: %s\n", rc, msg);
            domFree(msg);
            continue;
        }
        printf("%g\n", xpathGetPrio(t));
        xpathFreeAst(t);
    }
    return 0;
}

int evalCmd(const char *xml, const char *context, const char *expr, int nmap, char **map) {
    Doc d(xml);
    domNode *ctx = select(d, context);
    std::vector<char *> mappings(map, map + nmap);
    mappings.push_back(nullptr);
    xpathCBs cbs = callbacksFor(d.doc);
    xpathResultSet rs;
    char *msg = nullptr;
    int rc = xpathEval(ctx, d.root(), expr, nmap ? mappings.data() : nullptr, &cbs, nullptr,
                       nullptr, &msg, &rs);
    if (rc) {
        printf("error %d: %s\n", rc, msg ? msg : "(no message)");
    } else {
        printf("%s\n", describe(rs).c_str());
    }
    domFree(msg);
    xpathRSFree(&rs);
    return 0;
}

/* The same text with other prefix bindings must not take a cached parse;
 * the same bindings reuse it; a failed parse caches nothing. */
int cacheCmd(const char *xml) {
    Doc d(xml);
    Tcl_HashTable cache;
    Tcl_InitHashTable(&cache, TCL_STRING_KEYS);
    char pa[] = "p", ua[] = "urn:a", ub[] = "urn:b";
    char *mapA[] = {pa, ua, nullptr};
    char *mapB[] = {pa, ub, nullptr};
    xpathCBs cbs = callbacksFor(d.doc);
    struct Step { const char *expr; char **map; } steps[] = {
        {"count(//p:x)", mapA}, {"count(//p:x)", mapB}, {"count(//p:x)", mapA},
        {"count(//p:x)", nullptr}, {"count(", mapA}, {"count(", mapA}, {"$n + count(//p:*)", mapB},
    };
    for (const Step &s : steps) {
        xpathResultSet rs;
        char *msg = nullptr;
        int rc = xpathEval(d.root(), d.root(), s.expr, s.map, &cbs, nullptr, &cache, &msg, &rs);
        if (rc) printf("%s: error %d\n", s.expr, rc);
        else printf("%s: %s\n", s.expr, describe(rs).c_str());
        domFree(msg);
        xpathRSFree(&rs);
    }
    printf("entries: %d\n", cache.numEntries);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&cache, &search); h; h = Tcl_NextHashEntry(&search))
        xpathCacheFreeEntry(Tcl_GetHashValue(h));
    Tcl_DeleteHashTable(&cache);
    return 0;
}

int copyCmd(const char *xml, const char *source, const char *targetXml, const char *target,
            int copyNS, const char *check) {
    Doc src(xml);
    Doc *other = strcmp(targetXml, "-") == 0 ? nullptr : new Doc(targetXml);
    Doc &dst = other ? *other : src;
    domNode *from = select(src, source);
    domNode *to = select(dst, target);
    int rc = domCopyTo(from, to, copyNS);
    printf("%s\n%s\n", rc ? domException2String(rc) : "OK", dst.asXML().c_str());
    if (check) {
        xpathCBs cbs = callbacksFor(dst.doc);
        xpathResultSet rs;
        char *msg = nullptr;
        rc = xpathEval(dst.root(), dst.root(), check, qMappings, &cbs, nullptr, nullptr, &msg, &rs);
        printf("%s\n", rc ? msg : describe(rs).c_str());
        domFree(msg);
        xpathRSFree(&rs);
    }
    delete other;
    return 0;
}

/* Copies of each kind of value stay intact when the original and what it
 * borrowed from are gone, own what they hold, and leave nothing behind
 * when freed. */
int rscopyCmd(const char *xml) {
    Doc d(xml);
    long before = domAllocCount();
    xpathResultSet a, b;

    auto show = [&](const char *what) {
        printf("%s %s\n", what, describe(b).c_str());
        xpathRSFree(&b);
    };

    xpathRSInit(&a);
    rsSetString(&a, "owned text");
    rsCopy(&b, &a);
    xpathRSFree(&a);
    show("string");

    char buf[] = "borrowed text";
    rsSetStringBorrowed(&a, buf, strlen(buf));
    rsCopy(&b, &a);
    xpathRSFree(&a);
    memcpy(buf, "XXXXXXXX", 8);
    show("borrowed");

    rsSetStringBorrowed(&a, "", 0);
    rsCopy(&b, &a);
    xpathRSFree(&a);
    show("empty-string");

    rsSetLong(&a, -42); rsCopy(&b, &a); xpathRSFree(&a); show("int");
    rsSetReal(&a, 2.5); rsCopy(&b, &a); xpathRSFree(&a); show("real");
    rsSetNaN(&a); rsCopy(&b, &a); xpathRSFree(&a); show("nan");
    rsSetInf(&a); rsCopy(&b, &a); xpathRSFree(&a); show("inf");
    rsSetNInf(&a); rsCopy(&b, &a); xpathRSFree(&a); show("-inf");
    rsSetBool(&a, 1); rsCopy(&b, &a); xpathRSFree(&a); show("true");
    rsSetBool(&a, 0); rsCopy(&b, &a); xpathRSFree(&a); show("false");
    xpathRSInit(&a); rsCopy(&b, &a); xpathRSFree(&a); show("empty");

    /* a node-set that owns its array */
    xpathCBs cbs = callbacksFor(d.doc);
    char *msg = nullptr;
    if (xpathEval(d.root(), d.root(), "//e", nullptr, &cbs, nullptr, nullptr, &msg, &a))
        die("//e failed", msg);
    rsCopy(&b, &a);
    xpathRSFree(&a);
    show("nodes");

    /* a node-set borrowing the caller's array: the copy has its own, so
     * changes on either side leave the other alone */
    if (xpathEval(d.root(), d.root(), "//e", nullptr, &cbs, nullptr, nullptr, &msg, &a))
        die("//e failed", msg);
    std::vector<domNode *> arr(a.nodes, a.nodes + a.nr_nodes);
    domNode *last = arr.back();
    xpathRSFree(&a);
    xpathRSBorrowNodes(&a, arr.data(), (int)arr.size() - 1);
    rsCopy(&b, &a);
    arr[0] = last;
    rsAddNode(&b, last);
    xpathRSFree(&a);
    printf("borrowed-source %s\n", pathOf(arr[0]).c_str());
    show("borrowed-nodes");

    xpathRSBorrowNodes(&a, arr.data(), 0);
    rsCopy(&b, &a);
    xpathRSFree(&a);
    show("borrowed-none");

    printf("left behind %ld\n", domAllocCount() - before);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) die("usage: sylv_unit command ?arg ...?", nullptr);
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == ' ') argv[i]++;
    Tcl_FindExecutable(argv[0]);
    interp = Tcl_CreateInterp();
    if (Sylv_Init(interp) != TCL_OK) die("Sylv_Init failed", Tcl_GetStringResult(interp));
    std::string cmd = argv[1];
    int rc;
    if (cmd == "match" && argc == 4) {
        rc = matchCmd(argv[2], argv[3]);
    } else if (cmd == "prio") {
        rc = prioCmd(argc - 2, argv + 2);
    } else if (cmd == "eval" && argc >= 5 && argc % 2 == 1) {
        rc = evalCmd(argv[2], argv[3], argv[4], argc - 5, argv + 5);
    } else if (cmd == "cache" && argc == 3) {
        rc = cacheCmd(argv[2]);
    } else if (cmd == "copy" && (argc == 7 || argc == 8)) {
        rc = copyCmd(argv[2], argv[3], argv[4], argv[5], atoi(argv[6]), argc == 8 ? argv[7] : nullptr);
    } else if (cmd == "rscopy" && argc == 3) {
        rc = rscopyCmd(argv[2]);
    } else {
        die("unknown command or wrong arguments", argv[1]);
    }
    fflush(stdout);
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return rc;
}
