/*
 * htmlentities.cpp --
 *
 *	Lookups in the generated table of HTML named character references:
 *	name to characters through the open-addressing hash table, character
 *	to name by binary search over the tables sorted by code point.
 */

#include "formats/htmlentities.h"
#include "formats/htmlentities_data.h"

#include <algorithm>
#include <cstring>

namespace {

// Strict comparison rules out duplicates as well as disorder, so a repeated code point or pair
// stops the build; the binary searches in htmlEntityNameFor depend on this order.
constexpr bool charsSorted() {
    for (size_t i = 1; i < sizeof htmlEntityChars / sizeof htmlEntityChars[0]; i++) {
        if (htmlEntityChars[i - 1].cp >= htmlEntityChars[i].cp) return false;
    }
    for (size_t i = 1; i < sizeof htmlEntityPairs / sizeof htmlEntityPairs[0]; i++) {
        const htmlEntityPair &a = htmlEntityPairs[i - 1], &b = htmlEntityPairs[i];
        if (a.cp1 > b.cp1 || (a.cp1 == b.cp1 && a.cp2 >= b.cp2)) return false;
    }
    return true;
}
static_assert(charsSorted(), "entity tables must be sorted for binary search");

// A slot holds a record number plus one, with 0 for empty, so a value up to HTML_ENTITY_COUNT is a
// valid index once htmlEntityLookup subtracts 1.
constexpr bool slotsConsistent() {
    int used = 0;
    for (int i = 0; i < HTML_ENTITY_SLOTS; i++) {
        if (htmlEntitySlots[i] > HTML_ENTITY_COUNT) return false;
        if (htmlEntitySlots[i]) used++;
    }
    return used == HTML_ENTITY_COUNT;
}
static_assert(slotsConsistent(), "every record has one slot");

/* h = h ^ c ^ (h << 5) over the bytes, in unsigned 32-bit arithmetic. */
inline uint32_t entityHash(const unsigned char *p, size_t len) {
    // For "lt" h is 0x6C after the first byte, then 0x6C ^ 0x74 ^ 0xD80 = 0xD98. The table must be
    // generated with this same function.
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++) h = h ^ p[i] ^ (h << 5);
    return h;
}

} // namespace

int htmlEntityLookup(const char *name, size_t len, htmlEntityValue *value) {
    if (len == 0 || len > HTML_ENTITY_LONGEST) return 0;
    uint32_t s = entityHash(reinterpret_cast<const unsigned char *>(name), len) %
                 (uint32_t)HTML_ENTITY_SLOTS;
    for (int probe = 0; probe < HTML_ENTITY_MAX_PROBE; probe++) {
        unsigned idx = htmlEntitySlots[s];
        // An empty slot ends the probe chain, so the name is absent; *value is left untouched on a
        // miss.
        if (!idx) return 0;
        const htmlEntityRecord &r = htmlEntityRecords[idx - 1];
        if (r.length == len && memcmp(r.name, name, len) == 0) {
            value->cp1 = r.cp1;
            value->cp2 = r.cp2;
            value->legacy = r.legacy;
            return 1;
        }
        s = s + 1 == (uint32_t)HTML_ENTITY_SLOTS ? 0 : s + 1;
    }
    return 0;
}

size_t htmlEntityLegacyPrefix(const char *s, size_t len, htmlEntityValue *value) {
    size_t k = len < (size_t)HTML_ENTITY_LEGACY_LONGEST ? len : (size_t)HTML_ENTITY_LEGACY_LONGEST;
    // Tries the longest prefix first. If "not" is a legacy name and no longer prefix of "notit"
    // is, the result is 3. *value can hold a non-legacy match even when 0 is returned.
    for (; k >= 2; k--) {
        if (htmlEntityLookup(s, k, value) && value->legacy) return k;
    }
    return 0;
}

const char *htmlEntityNameFor(int cp, int next, int *pair) {
    *pair = 0;
    if (next >= 0) {
        const htmlEntityPair *end =
            htmlEntityPairs + sizeof htmlEntityPairs / sizeof htmlEntityPairs[0];
        // Finds the first pair starting with cp; the loop then walks the run sharing that cp1.
        // Without a match the single character is looked up and *pair stays 0.
        const htmlEntityPair *p = std::lower_bound(
            htmlEntityPairs, end, cp, [](const htmlEntityPair &e, int c) { return e.cp1 < c; });
        for (; p < end && p->cp1 == cp; p++) {
            if (p->cp2 == next) {
                *pair = 1;
                return p->name;
            }
        }
    }
    const htmlEntityChar *end =
        htmlEntityChars + sizeof htmlEntityChars / sizeof htmlEntityChars[0];
    const htmlEntityChar *e = std::lower_bound(
        htmlEntityChars, end, cp, [](const htmlEntityChar &x, int c) { return x.cp < c; });
    return e < end && e->cp == cp ? e->name : nullptr;
}
