/*
 * xsltformat.cpp --
 *
 *	format-number(): pictures parsed from the pattern with the symbols of
 *	a decimal format (cached per pattern and format for the run), and
 *	numbers written through them.
 *
 *	A number is written from its shortest decimal digits (the digits that
 *	tell the double apart, as string() writes them), shifted for percent
 *	and per-mille, rounded half up at the last fraction digit shown.  No
 *	part has a fixed size: integer parts are exact whatever their length,
 *	pattern widths are honoured, prefixes and suffixes are kept whole.
 *	The currency sign is replaced by the symbol of the monetary locale of
 *	the environment, read through a locale object of its own (the
 *	process's locale is never changed).
 */

#include "xslt/xsltint.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/* A parsed pattern. */
struct Picture {
    std::string prefix, suffix;        /* UTF-8, currency signs replaced */
    std::string negPrefix, negSuffix;
    bool negative = false;             /* an explicit negative subpattern */
    int minInt = 0, minFrac = 0, maxFrac = 0, groupSize = 0;
    int shift = 0;                     /* 2 for percent, 3 for per-mille */
};

/* The currency symbols of the environment's monetary locale. */
void currencySymbols(std::string &local, std::string &intl) {
    local = "$";
    intl = "$";
    locale_t loc = newlocale(LC_MONETARY_MASK, "", (locale_t)0);
    if (!loc) return;
    const char *s = nl_langinfo_l(CRNCYSTR, loc);
    if (s && (*s == '-' || *s == '+' || *s == '.')) s++;
    if (s && *s) local = s;
    const char *i = nl_langinfo_l(INT_CURR_SYMBOL, loc);
    if (i && *i) {
        intl = i;
        while (!intl.empty() && intl.back() == ' ') intl.pop_back();
        if (intl.empty()) intl = "$";
    }
    freelocale(loc);
}

struct Parser {
    const xsltDecimalFormat *df;
    const std::vector<uint32_t> &cps;
    size_t i, end;
    Parser(const xsltDecimalFormat *f, const std::vector<uint32_t> &c, size_t from, size_t to)
        : df(f), cps(c), i(from), end(to) {}
    const char *error = nullptr;
    bool haveCurrency = false;
    std::string curLocal, curIntl;

    bool special(uint32_t c) const {
        return c == df->zero || c == df->digit || c == df->groupSep || c == df->decimalSep;
    }

    /* A prefix or suffix up to a special character (stopAtSpecial) or the
     * end: quotes make characters literal, "''" is a quote; percent and
     * per-mille set the shift, the currency sign is replaced. */
    void affix(std::string &out, bool stopAtSpecial, int &shift) {
        bool quoted = false;
        while (i < end) {
            uint32_t c = cps[i];
            if (c == '\'') {
                if (i + 1 < end && cps[i + 1] == '\'') {
                    out += '\'';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                i++;
                continue;
            }
            if (!quoted) {
                if (stopAtSpecial && special(c)) return;
                if (c == df->percent || c == df->perMille) {
                    int s = c == df->percent ? 2 : 3;
                    if (shift && shift != s) error = "Unable to interpret format pattern.";
                    shift = s;
                } else if (c == 0xA4) {
                    if (!haveCurrency) {
                        currencySymbols(curLocal, curIntl);
                        haveCurrency = true;
                    }
                    if (i + 1 < end && cps[i + 1] == 0xA4) {
                        out += curIntl;
                        i += 2;
                    } else {
                        out += curLocal;
                        i++;
                    }
                    continue;
                }
            }
            xsltUtf8Append(out, c);
            i++;
        }
    }

    /* One subpattern [i, end): prefix, the number part, suffix. */
    void subpattern(Picture &p, std::string &prefix, std::string &suffix) {
        int shift = 0;
        affix(prefix, true, shift);
        int digitsAfterGroup = 0;
        bool group = false, zeroSeen = false;
        while (i < end && !error) {
            uint32_t c = cps[i];
            if (c == df->decimalSep) break;   /* before grouping when they are alike */
            if (c == df->digit) {
                if (zeroSeen) error = "Unable to interpret format pattern.";
                digitsAfterGroup++;
            } else if (c == df->zero) {
                zeroSeen = true;
                p.minInt++;
                digitsAfterGroup++;
            } else if (c == df->groupSep) {
                group = true;
                digitsAfterGroup = 0;
            } else {
                break;
            }
            i++;
        }
        if (i < end && !error && cps[i] == df->decimalSep) {
            i++;
            bool hashSeen = false;
            while (i < end && !error) {
                uint32_t c = cps[i];
                if (c == df->zero) {
                    if (hashSeen) error = "Unable to interpret format pattern.";
                    p.minFrac++;
                    p.maxFrac++;
                } else if (c == df->digit) {
                    hashSeen = true;
                    p.maxFrac++;
                } else if (c == df->decimalSep) {
                    error = "More than one decimalSeparator in subpattern";
                } else if (c == df->groupSep) {
                    error = "GroupingSeparator after decimalSeparator";
                } else {
                    break;
                }
                i++;
            }
        }
        if (error) return;
        p.groupSize = group ? digitsAfterGroup : 0;
        affix(suffix, false, shift);
        p.shift = shift;
    }
};

/* Parses pattern with the symbols of df. */
const char *parsePicture(const char *pattern, size_t len, const xsltDecimalFormat *df, Picture &p) {
    std::vector<uint32_t> cps;
    for (size_t k = 0; k < len;) {
        uint32_t c;
        int n = xsltUtf8Decode(pattern + k, len - k, &c);
        if (!n) { c = (unsigned char)pattern[k]; n = 1; }
        cps.push_back(c);
        k += (size_t)n;
    }
    size_t sep = cps.size();
    for (size_t k = 0; k < cps.size(); k++) {
        if (cps[k] != df->patternSep) continue;
        if (sep != cps.size()) return "More than one patternSeparator in the pattern";
        sep = k;
    }
    Parser ps(df, cps, 0, sep);
    ps.subpattern(p, p.prefix, p.suffix);
    if (ps.error) return ps.error;
    if (sep < cps.size()) {
        Picture neg;
        Parser pn(df, cps, sep + 1, cps.size());
        pn.subpattern(neg, p.negPrefix, p.negSuffix);
        if (pn.error) return pn.error;
        p.negative = !(p.negPrefix == p.prefix && p.negSuffix == p.suffix);
    }
    return nullptr;
}

/* Writes x (finite) through the picture. */
void writeNumber(const Picture &p, const xsltDecimalFormat *df, double x, std::string &out) {
    bool neg = std::signbit(x);
    double ax = std::fabs(x);
    /* the shortest digits: value = 0.D x 10^P */
    std::string d;
    long P = 0;
    if (ax != 0) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf - 1, ax, std::chars_format::scientific);
        *r.ptr = '\0';
        const char *q = buf;
        while (q < r.ptr && *q != 'e') {
            if (*q != '.') d += *q;
            q++;
        }
        long e = 0;
        if (q < r.ptr) e = strtol(q + 1, nullptr, 10);
        while (d.size() > 1 && d.back() == '0') d.pop_back();
        P = e + 1;
    }
    P += p.shift;
    /* half up at the last fraction digit shown */
    long keep = P + p.maxFrac;
    if (keep < 0) {
        d.clear();
    } else if ((size_t)keep < d.size()) {
        bool up = d[(size_t)keep] >= '5';
        d.resize((size_t)keep);
        if (up) {
            long k = keep - 1;
            while (k >= 0 && d[(size_t)k] == '9') d[(size_t)k--] = '0';
            if (k >= 0) {
                d[(size_t)k]++;
            } else {
                d.insert(d.begin(), '1');
                P++;
            }
        }
    }
    std::string ip, fp;
    for (long k = 0; k < P; k++) ip += (size_t)k < d.size() ? d[(size_t)k] : '0';
    size_t lead = 0;
    while (lead < ip.size() && ip[lead] == '0') lead++;
    ip.erase(0, lead);
    for (long j = 0; j < p.maxFrac; j++) {
        long k = P + j;
        fp += k >= 0 && (size_t)k < d.size() ? d[(size_t)k] : '0';
    }
    while ((long)fp.size() > p.minFrac && fp.back() == '0') fp.pop_back();
    if ((long)ip.size() < p.minInt) ip.insert(0, (size_t)(p.minInt - (long)ip.size()), '0');
    if (ip.empty() && fp.empty()) ip = "0";
    std::string sepText;
    xsltUtf8Append(sepText, df->groupSep);
    if (neg) {
        if (p.negative) out += p.negPrefix;
        else {
            xsltUtf8Append(out, df->minus);
            out += p.prefix;
        }
    } else {
        out += p.prefix;
    }
    size_t n = ip.size();
    for (size_t k = 0; k < n; k++) {
        if (k && p.groupSize > 0 && (n - k) % (size_t)p.groupSize == 0) out += sepText;
        xsltUtf8Append(out, df->zero + (uint32_t)(ip[k] - '0'));
    }
    if (!fp.empty()) {
        xsltUtf8Append(out, df->decimalSep);
        for (char c : fp) xsltUtf8Append(out, df->zero + (uint32_t)(c - '0'));
    }
    out += neg && p.negative ? p.negSuffix : p.suffix;
}

} // namespace

struct xsltFormatRun {
    std::unordered_map<std::string, Picture> pictures;
};

void xsltFreeFormatRun(xsltState *st) {
    delete st->formatRun;
    st->formatRun = nullptr;
}

int xsltFormatNumber(xsltState *st, double number, const char *pattern, size_t patternLen,
                     xsltDecimalFormat *df, char **out, size_t *outLen, char **errMsg) {
    *out = nullptr;
    *errMsg = nullptr;
    std::string res;
    if (std::isnan(number)) {
        res = df->nan;
    } else if (std::isinf(number)) {
        if (number < 0) xsltUtf8Append(res, df->minus);
        res += df->infinity;
    } else {
        if (!st->formatRun) st->formatRun = new xsltFormatRun();
        auto &cache = st->formatRun->pictures;
        char tag[32];
        int tl = snprintf(tag, sizeof tag, "%p:", static_cast<void *>(df));
        std::string key(tag, (size_t)tl);
        key.append(pattern, patternLen);
        auto it = cache.find(key);
        if (it == cache.end()) {
            Picture p;
            const char *msg = parsePicture(pattern, patternLen, df, p);
            if (msg) {
                *errMsg = domStrdup(msg);
                return XSLT_ERR;
            }
            if (cache.size() >= 1024) cache.clear();   /* patterns computed at run time */
            it = cache.emplace(std::move(key), std::move(p)).first;
        }
        writeNumber(it->second, df, number, res);
    }
    *out = domStrndup(res.data(), res.size());
    *outLen = res.size();
    return XSLT_OK;
}
