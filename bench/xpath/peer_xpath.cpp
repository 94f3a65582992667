/*
 * peer_xpath.cpp --
 *
 *	libxml2 (xmlXPathCompile + xmlXPathCompiledEval) and pugixml
 *	(xpath_query) on the same document and the same queries: each query
 *	is compiled once and evaluated reps times; the median time is printed
 *	with a short summary of the value (the size of a node-set, else the
 *	value), so that bench/xpath/run can check the engines agree.
 *
 *	Usage: peer_xpath libxml2|pugixml file queryfile reps
 *	Output: one line per query: "index seconds summary".
 */

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <pugixml.hpp>

#include "../benchutil.h"

// Loads the query list once, then hands it with the document path to one of two engine runners,
// which mirror each other step for step. Each runner parses the document itself, outside any
// timing, compiles a query, collects one time per repetition and turns the last result into text.
// Both share the median and number formatting, so their output lines can be compared directly by
// index.
static std::vector<std::string> readQueries(const char *file) {
    std::vector<std::string> q;
    FILE *f = fopen(file, "r");
    if (!f) { perror(file); exit(2); }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) q.push_back(s);
    }
    fclose(f);
    return q;
}

// Takes its own copy, so sorting leaves the caller's times in run order. Expects at least one
// time.
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count averages the two middle times: 1, 2, 3, 10 gives n = 4 and (v[1] + v[2]) / 2 =
    // 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ten significant digits hide differences in the last bits between engines: 1/3 becomes
// 0.3333333333. NaN is spelled out because printf may render it as nan or -nan.
static std::string number(double d) {
    char buf[64];
    if (std::isnan(d)) return "NaN";
    snprintf(buf, sizeof buf, "%.10g", d);
    return buf;
}

static int runLibxml2(const char *file, const std::vector<std::string> &qs, int reps) {
    xmlDocPtr doc = xmlReadFile(file, nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) { fprintf(stderr, "libxml2: cannot parse %s\n", file); return 1; }
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    for (size_t i = 0; i < qs.size(); i++) {
        xmlXPathCompExprPtr comp = xmlXPathCompile(BAD_CAST qs[i].c_str());
        // The line is still printed, with a dash for the time, so later indices stay aligned
        // between engines.
        if (!comp) { printf("%zu - error\n", i); continue; }
        std::vector<double> times;
        std::string summary;
        for (int r = 0; r < reps; r++) {
            // Relative paths start from the document node, matching the doc argument passed to
            // pugixml's evaluate calls.
            ctx->node = (xmlNodePtr)doc;
            double t0 = bench_now();
            xmlXPathObjectPtr res = xmlXPathCompiledEval(comp, ctx);
            double t1 = bench_now();
            times.push_back(t1 - t0);
            // The time of a failed evaluation is already recorded, so the median still covers
            // every repetition.
            if (!res) { summary = "error"; continue; }
            switch (res->type) {
            // libxml2 may represent an empty node-set by a null nodesetval, which counts as 0.
            case XPATH_NODESET: summary = std::to_string(res->nodesetval ? res->nodesetval->nodeNr : 0); break;
            case XPATH_NUMBER: summary = number(res->floatval); break;
            case XPATH_BOOLEAN: summary = res->boolval ? "true" : "false"; break;
            // xmlStrlen counts bytes, so a two-byte UTF-8 letter adds 2. The pugixml side measures
            // with the same function to keep the lengths comparable.
            case XPATH_STRING: summary = std::to_string(xmlStrlen(res->stringval)) + "chars"; break;
            default: summary = "other";
            }
            xmlXPathFreeObject(res);
        }
        xmlXPathFreeCompExpr(comp);
        printf("%zu %.6f %s\n", i, median(times), summary.c_str());
        // Keeps finished results visible if a later query crashes or is killed.
        fflush(stdout);
    }
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    return 0;
}

static int runPugixml(const char *file, const std::vector<std::string> &qs, int reps) {
    pugi::xml_document doc;
    // The default parse flags drop comments, processing instructions and whitespace-only text,
    // which libxml2 keeps here, so queries that select those can differ in count.
    if (!doc.load_file(file)) { fprintf(stderr, "pugixml: cannot parse %s\n", file); return 1; }
    for (size_t i = 0; i < qs.size(); i++) {
        pugi::xpath_query q(qs[i].c_str());
        if (!q) { printf("%zu - error\n", i); continue; }
        std::vector<double> times;
        std::string summary;
        for (int r = 0; r < reps; r++) {
            double t0 = bench_now();
            switch (q.return_type()) {
            case pugi::xpath_type_node_set: {
                pugi::xpath_node_set s = q.evaluate_node_set(doc);
                // The clock stops before the summary is built, as in each case below, so only
                // evaluation and the type dispatch are timed.
                times.push_back(bench_now() - t0);
                summary = std::to_string(s.size());
                break;
            }
            case pugi::xpath_type_number: {
                double d = q.evaluate_number(doc);
                times.push_back(bench_now() - t0);
                summary = number(d);
                break;
            }
            case pugi::xpath_type_boolean: {
                bool b = q.evaluate_boolean(doc);
                times.push_back(bench_now() - t0);
                summary = b ? "true" : "false";
                break;
            }
            default: {
                std::string s = q.evaluate_string(doc);
                times.push_back(bench_now() - t0);
                summary = std::to_string(xmlStrlen(BAD_CAST s.c_str())) + "chars";
            }
            }
        }
        printf("%zu %.6f %s\n", i, median(times), summary.c_str());
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s libxml2|pugixml file queryfile reps\n", argv[0]);
        return 2;
    }
    std::vector<std::string> qs = readQueries(argv[3]);
    int reps = atoi(argv[4]);
    std::string which = argv[1];
    if (which == "libxml2") return runLibxml2(argv[2], qs, reps);
    if (which == "pugixml") return runPugixml(argv[2], qs, reps);
    fprintf(stderr, "unknown engine %s\n", argv[1]);
    return 2;
}
