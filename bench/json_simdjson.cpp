/*
 * json_simdjson.cpp --
 *
 *	The simdjson peer of bench/json: parses the JSON file with one
 *	simdjson::dom::parser, reused for every repetition as simdjson is meant
 *	to be used (the first parse allocates its buffers, later ones reuse
 *	them), writes the document back with simdjson::minify, and at the end
 *	deletes the parser with its tree, each timed in this process.  The
 *	text is copied into simdjson's padded buffer before the clock starts.
 *	Resident memory is the growth of the process's RSS across the first
 *	parse.  Prints one "key value" line per measurement (times in seconds).
 *
 *	Usage: json_simdjson file reps
 */

#include "benchutil.h"

#include <simdjson.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: json_simdjson file reps\n");
        return 2;
    }
    size_t len;
    char *text = bench_read(argv[1], &len);
    int reps = atoi(argv[2]);
    simdjson::padded_string padded(text, len);
    free(text);
    printf("version %d.%d.%d (%s)\n", (int)simdjson::SIMDJSON_VERSION_MAJOR,
           (int)simdjson::SIMDJSON_VERSION_MINOR, (int)simdjson::SIMDJSON_VERSION_REVISION,
           simdjson::get_active_implementation()->name().c_str());
    auto *parser = new simdjson::dom::parser;
    for (int i = 0; i < reps; i++) {
        long long rss0 = bench_rss();
        double t0 = bench_now();
        simdjson::dom::element root;
        auto error = parser->parse(padded).get(root);
        double t1 = bench_now();
        if (error) {
            fprintf(stderr, "parse error: %s\n", simdjson::error_message(error));
            return 1;
        }
        printf("parse %.6f\n", t1 - t0);
        if (i == 0) printf("rss %lld\n", bench_rss() - rss0);

        t0 = bench_now();
        std::string out = simdjson::minify(root);
        t1 = bench_now();
        printf("serialize %.6f\n", t1 - t0);
        printf("check %lu\n", (unsigned long)out.size());
        fflush(stdout);
    }
    double t0 = bench_now();
    delete parser;
    printf("free %.6f\n", bench_now() - t0);
    return 0;
}
