/*
 * floor_expat.c --
 *
 *	The floor: expat parsing the document from memory in 8 KB pieces, once
 *	with no-op start, end and character handlers (what any tree builder at
 *	least pays) and once with no handlers at all.
 *
 *	Usage: floor_expat file reps
 */

#include <expat.h>
#include "benchutil.h"

static void XMLCALL onStart(void *ud, const XML_Char *name, const XML_Char **atts) {
    (void)ud; (void)name; (void)atts;
}
static void XMLCALL onEnd(void *ud, const XML_Char *name) { (void)ud; (void)name; }
static void XMLCALL onText(void *ud, const XML_Char *s, int len) { (void)ud; (void)s; (void)len; }

static double parse(const char *buf, size_t len, int handlers) {
    double t0 = bench_now();
    XML_Parser p = XML_ParserCreate(NULL);
    size_t off = 0;
    if (handlers) {
        XML_SetElementHandler(p, onStart, onEnd);
        XML_SetCharacterDataHandler(p, onText);
    }
    for (;;) {
        size_t n = len - off > 8192 ? 8192 : len - off;
        int last = off + n == len;
        if (XML_Parse(p, buf + off, (int)n, last) != XML_STATUS_OK) {
            fprintf(stderr, "expat: %s at line %lu\n", XML_ErrorString(XML_GetErrorCode(p)),
                    (unsigned long)XML_GetCurrentLineNumber(p));
            exit(1);
        }
        off += n;
        if (last) break;
    }
    XML_ParserFree(p);
    return bench_now() - t0;
}

int main(int argc, char **argv) {
    size_t len;
    char *buf;
    int reps, i;
    if (argc != 3) {
        fprintf(stderr, "usage: %s file reps\n", argv[0]);
        return 2;
    }
    buf = bench_read(argv[1], &len);
    reps = atoi(argv[2]);
    printf("version %s\n", XML_ExpatVersion());
    for (i = 0; i < reps; i++) {
        printf("parse %.6f\n", parse(buf, len, 1));
        printf("parse_nohandlers %.6f\n", parse(buf, len, 0));
    }
    free(buf);
    return 0;
}
