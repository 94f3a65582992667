/*
 * peer_libxml2.c --
 *
 *	libxml2 on the same document: tree parse from memory (default options
 *	plus XML_PARSE_HUGE, without which it refuses documents deeper than 256
 *	levels), resident memory of the tree, serialization to memory
 *	(xmlDocDumpMemory, unindented) and xmlFreeDoc.
 *
 *	Usage: peer_libxml2 file reps
 */

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>
#include "benchutil.h"

int main(int argc, char **argv) {
    size_t len;
    char *buf;
    int reps, i;
    if (argc != 3) {
        fprintf(stderr, "usage: %s file reps\n", argv[0]);
        return 2;
    }
    xmlInitParser();
    buf = bench_read(argv[1], &len);
    reps = atoi(argv[2]);
    printf("version libxml2 %s\n", LIBXML_DOTTED_VERSION);
    for (i = 0; i < reps; i++) {
        long long rss0 = bench_rss();
        double t0 = bench_now();
        xmlDocPtr doc = xmlReadMemory(buf, (int)len, "bench.xml", NULL, XML_PARSE_HUGE);
        double t1 = bench_now();
        if (!doc) {
            fprintf(stderr, "libxml2: parse failed\n");
            return 1;
        }
        printf("parse %.6f\n", t1 - t0);
        if (i == 0) printf("rss %lld\n", bench_rss() - rss0);
        xmlChar *out = NULL;
        int outLen = 0;
        t0 = bench_now();
        xmlDocDumpMemory(doc, &out, &outLen);
        t1 = bench_now();
        printf("serialize %.6f\n", t1 - t0);
        printf("serialized_bytes %d\n", outLen);
        xmlFree(out);
        t0 = bench_now();
        xmlFreeDoc(doc);
        t1 = bench_now();
        printf("free %.6f\n", t1 - t0);
    }
    free(buf);
    xmlCleanupParser();
    return 0;
}
