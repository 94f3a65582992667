/*
 * peer_pugixml.cpp --
 *
 *	pugixml on the same document: parse from memory (load_buffer, which
 *	keeps its own copy of the input), resident memory of the tree,
 *	unindented serialization into memory, and freeing.
 *
 *	Usage: peer_pugixml file reps
 */

#include <pugixml.hpp>
#include <string>
#include "benchutil.h"

namespace {
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void *data, size_t size) override {
        out.append(static_cast<const char *>(data), size);
    }
};
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s file reps\n", argv[0]);
        return 2;
    }
    size_t len;
    char *buf = bench_read(argv[1], &len);
    int reps = atoi(argv[2]);
    printf("version pugixml %d.%d\n", PUGIXML_VERSION / 1000, PUGIXML_VERSION % 1000 / 10);
    for (int i = 0; i < reps; i++) {
        long long rss0 = bench_rss();
        double t0 = bench_now();
        pugi::xml_document *doc = new pugi::xml_document;
        pugi::xml_parse_result r = doc->load_buffer(buf, len);
        double t1 = bench_now();
        if (!r) {
            fprintf(stderr, "pugixml: %s\n", r.description());
            return 1;
        }
        printf("parse %.6f\n", t1 - t0);
        if (i == 0) printf("rss %lld\n", bench_rss() - rss0);
        {
            StringWriter w;
            t0 = bench_now();
            doc->save(w, "", pugi::format_raw);
            t1 = bench_now();
            printf("serialize %.6f\n", t1 - t0);
        }
        t0 = bench_now();
        delete doc;
        t1 = bench_now();
        printf("free %.6f\n", t1 - t0);
    }
    free(buf);
    return 0;
}
