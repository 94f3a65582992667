/*
 * peer_html.c --
 *
 *	The peers of the HTML benchmark on the same bytes: libxml2's HTML
 *	parser (htmlReadMemory, errors and warnings off) and gumbo alone
 *	(gumbo_parse_with_options with its default options, the tree freed
 *	after the clock stops), each also with the resident memory of its
 *	tree.
 *
 *	Usage: peer_html libxml2|gumbo file reps
 */

#include <libxml/HTMLparser.h>
#include <libxml/xmlversion.h>
#include <gumbo.h>
#include "benchutil.h"

int main(int argc, char **argv) {
    size_t len;
    char *buf;
    int reps, i;
    if (argc != 4) {
        fprintf(stderr, "usage: %s libxml2|gumbo file reps\n", argv[0]);
        return 2;
    }
    buf = bench_read(argv[2], &len);
    reps = atoi(argv[3]);
    if (strcmp(argv[1], "libxml2") == 0) {
        xmlInitParser();
        printf("version libxml2 %s\n", LIBXML_DOTTED_VERSION);
        for (i = 0; i < reps; i++) {
            long long rss0 = bench_rss();
            double t0 = bench_now();
            htmlDocPtr doc = htmlReadMemory(buf, (int)len, "bench.html", "UTF-8",
                                            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                                HTML_PARSE_NONET | HTML_PARSE_COMPACT);
            double t1 = bench_now();
            if (!doc) {
                fprintf(stderr, "libxml2: parse failed\n");
                return 1;
            }
            printf("parse %.6f\n", t1 - t0);
            if (i == 0) printf("rss %lld\n", bench_rss() - rss0);
            xmlFreeDoc(doc);
        }
        xmlCleanupParser();
    } else {
        printf("version gumbo 0.10\n");
        for (i = 0; i < reps; i++) {
            long long rss0 = bench_rss();
            double t0 = bench_now();
            GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, buf, len);
            double t1 = bench_now();
            printf("parse %.6f\n", t1 - t0);
            if (i == 0) printf("rss %lld\n", bench_rss() - rss0);
            gumbo_destroy_output(&kGumboDefaultOptions, out);
        }
    }
    free(buf);
    return 0;
}
