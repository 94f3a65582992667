/*
 * json_rapidjson.cpp --
 *
 *	The rapidjson peer of bench/json: parses the JSON file into a
 *	rapidjson::Document (default flags, its pool allocator), writes it back
 *	with rapidjson::Writer into a StringBuffer and deletes the document,
 *	each timed in this process.  Resident memory of the first tree is the
 *	growth of the process's RSS across its parse.  Prints one "key value"
 *	line per measurement (times in seconds), and "values N", the number of
 *	JSON values of the document (members' names not counted), which
 *	bench/json uses for bytes per value.
 *
 *	Usage: json_rapidjson file reps
 */

#include "benchutil.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vector>

/* The number of values in the tree below v, v included. */
static long countValues(const rapidjson::Value &root) {
    long n = 0;
    std::vector<const rapidjson::Value *> stack{&root};
    while (!stack.empty()) {
        const rapidjson::Value *v = stack.back();
        stack.pop_back();
        n++;
        if (v->IsArray()) {
            for (const auto &e : v->GetArray()) stack.push_back(&e);
        } else if (v->IsObject()) {
            for (const auto &m : v->GetObject()) stack.push_back(&m.value);
        }
    }
    return n;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: json_rapidjson file reps\n");
        return 2;
    }
    size_t len;
    char *text = bench_read(argv[1], &len);
    int reps = atoi(argv[2]);
    printf("version %d.%d.%d\n", RAPIDJSON_MAJOR_VERSION, RAPIDJSON_MINOR_VERSION,
           RAPIDJSON_PATCH_VERSION);
    for (int i = 0; i < reps; i++) {
        long long rss0 = bench_rss();
        double t0 = bench_now();
        auto *doc = new rapidjson::Document;
        doc->Parse(text, len);
        double t1 = bench_now();
        if (doc->HasParseError()) {
            fprintf(stderr, "parse error at %lu\n", (unsigned long)doc->GetErrorOffset());
            return 1;
        }
        printf("parse %.6f\n", t1 - t0);
        if (i == 0) {
            printf("rss %lld\n", bench_rss() - rss0);
            printf("values %ld\n", countValues(*doc));
        }

        t0 = bench_now();
        {
            rapidjson::StringBuffer out;
            rapidjson::Writer<rapidjson::StringBuffer> writer(out);
            doc->Accept(writer);
            t1 = bench_now();
            printf("serialize %.6f\n", t1 - t0);
            printf("check %lu\n", (unsigned long)out.GetSize());
        }

        t0 = bench_now();
        delete doc;
        t1 = bench_now();
        printf("free %.6f\n", t1 - t0);
        fflush(stdout);
    }
    free(text);
    return 0;
}
