/*
 * markupprefix.cpp --
 *
 *	Feeds every prefix of a set of markup constructs to the HTML, HTML5
 *	and simple XML parsers, each prefix in a heap buffer of exactly its
 *	size (no terminator behind it), so that a sanitizer build catches any
 *	read past the data.  Every parse must leave no allocation behind.
 *	Run by tests/htmlsafety.test; prints "ok <parses>" on success.
 */

#include "formats/formats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const constructs[] = {
    "<p a=\"x&amp;y\" b='z' c=d e>text &amp; &copy &#150; &#x1F600; &notit;</p>",
    "<!DOCTYPE html PUBLIC \"p\" [<!ENTITY x \">\">]><html><body>",
    "<!-- comment --><?pi data?><![CDATA[c]]><!x>",
    "<script>a</scr</script ><style>b</style>",
    "<table><tr><td>x</table><ul><li>a<li>b</ul>",
    "<select><option>a</option></option></select>",
    "<r xmlns=\"u\" xmlns:p=\"v\"><p:a p:b=\"1\" xmlns=\"\"/></r>",
    "<a>&lt;&#65;&#x10FFFF;&nbsp;&#0;&#;</a>",
    "<![if !IE]><o:p>x</o:p><my_tag/>",
    "<svg xmlns=\"urn:x\"><g xlink:href=\"#a\" xml:lang=\"en\"/></svg><math><mi>x</mi></math>",
    "<input disabled/><br clear=all></ br><img src=\"x\" />",
    "<\xff\xfe a\xff=\"\xfe\">\xc3</\xff\xfe>",
    "<my-el t='&lang=en&copy=1'>&lang;</my-el>",
    "</x></p>text<p>x</p>",
    "<a b c=\"d\" e=f/><a x/>",
    "<p>a < b <3 &#99999999999;</p>",
};

int main(int argc, char **argv) {
    (void)argc;
    Tcl_FindExecutable(argv[0]);
    long base = domAllocCount();
    long parses = 0;
    int failures = 0;
    for (const char *c : constructs) {
        size_t len = strlen(c);
        for (size_t k = 0; k <= len; k++) {
            char *buf = static_cast<char *>(malloc(k ? k : 1));
            memcpy(buf, c, k);
            for (int variant = 0; variant < 6; variant++) {
                domBuildOptions opt;
                opt.forest = variant & 1;
                opt.ignoreWhiteSpaces = (variant & 2) ? 0 : 1;
                opt.keepCDATA = (variant & 4) ? 1 : 0;
                opt.ignoreXMLNS = (variant & 4) ? 1 : 0;
                domMarkupError e1, e2;
                domDocument *d1 = domParseHTML(buf, k, &opt, &e1);
                domDocument *d2 = domParseSimpleXML(buf, k, &opt, &e2);
                domDocument *d3 = variant < 2 ? domParseHTML5(buf, k, &opt) : nullptr;
                if ((!d1) != (e1.message != nullptr) || (!d2) != (e2.message != nullptr)) {
                    fprintf(stderr, "result and error disagree: \"%.*s\"\n", (int)k, c);
                    failures++;
                }
                if (d1) domFreeDocument(d1, nullptr, nullptr);
                if (d2) domFreeDocument(d2, nullptr, nullptr);
                if (d3) domFreeDocument(d3, nullptr, nullptr);
                domFree(e1.message);
                domFree(e2.message);
                parses += d3 ? 3 : 2;
                if (domAllocCount() != base) {
                    fprintf(stderr, "%ld allocations left after \"%.*s\"\n",
                            domAllocCount() - base, (int)k, c);
                    failures++;
                    base = domAllocCount();
                }
            }
            free(buf);
        }
    }
    if (failures) return 1;
    printf("ok %ld\n", parses);
    return 0;
}
