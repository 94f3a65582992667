/*
 * peer_libxslt.c --
 *
 *	libxslt's side of the XSLT benchmark: parses the stylesheet and the
 *	document, then times xsltApplyStylesheet reps times (the result tree
 *	freed after each, outside the timing) and prints "apply SECONDS"
 *	with the median, and "nodes N" with the number of nodes of the result.
 *
 *	Usage: peer_libxslt stylesheet.xsl document.xml reps
 */

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static long countNodes(xmlNodePtr n) {
    long c = 0;
    for (; n; n = n->next) {
        c++;
        if (n->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = n->properties; a; a = a->next) c++;
            c += countNodes(n->children);
        }
    }
    return c;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s stylesheet document reps\n", argv[0]);
        return 2;
    }
    int reps = atoi(argv[3]);
    xsltStylesheetPtr style = xsltParseStylesheetFile((const xmlChar *)argv[1]);
    xmlDocPtr doc = xmlReadFile(argv[2], NULL, XML_PARSE_HUGE);
    if (!style || !doc) {
        fprintf(stderr, "cannot read the input\n");
        return 1;
    }
    double *t = malloc(sizeof(double) * (reps > 0 ? reps : 1));
    long nodes = 0;
    for (int i = 0; i < reps; i++) {
        double t0 = now();
        xmlDocPtr res = xsltApplyStylesheet(style, doc, NULL);
        t[i] = now() - t0;
        if (!res) {
            fprintf(stderr, "transformation failed\n");
            return 1;
        }
        nodes = countNodes(res->children);
        xmlFreeDoc(res);
    }
    qsort(t, reps, sizeof(double), cmp);
    printf("version libxslt %s\n", xsltEngineVersion);
    printf("apply %.6f\n", reps % 2 ? t[reps / 2] : (t[reps / 2 - 1] + t[reps / 2]) / 2);
    printf("nodes %ld\n", nodes);
    free(t);
    xmlFreeDoc(doc);
    xsltFreeStylesheet(style);
    xsltCleanupGlobals();
    xmlCleanupParser();
    return 0;
}
