/*
 * schemamodel.cpp --
 *
 *	The grammar model of the schema engine: string maps and interning,
 *	creating and freeing schemas and particles, adding content with its
 *	wrapping rules, lookup tables, the undo log that rolls a failed
 *	definition back completely, the cycle check of text types and the
 *	analysis that marks which groups may be memoised during matching.
 */

#include "schema/schema.h"


/* =========================================================================
 * String maps
 * ========================================================================= */

uint32_t schemaHash(const char *s, int len) {
    /* FNV-1a; names and values are short. */
    uint32_t h = 2166136261u;
    for (int i = 0; i < len; i++) {
        h ^= (unsigned char)s[i];
        h *= 16777619u;
    }
    return h;
}

void schemaMapInit(SchemaMap *map) {
    map->buckets = nullptr;
    map->mask = 0;
    map->count = 0;
}

void schemaMapClear(SchemaMap *map, void (*freeValue)(void *value)) {
    if (map->buckets) {
        for (uint32_t i = 0; i <= map->mask; i++) {
            SchemaMapEntry *e = map->buckets[i];
            while (e) {
                SchemaMapEntry *next = e->next;
                if (freeValue && e->value) freeValue(e->value);
                domFree(e);
                e = next;
            }
        }
        domFree(map->buckets);
    }
    schemaMapInit(map);
}

SchemaMapEntry *schemaMapFindHashed(const SchemaMap *map, const char *key, int len,
                                    uint32_t hash) {
    if (!map->buckets) return nullptr;
    for (SchemaMapEntry *e = map->buckets[hash & map->mask]; e; e = e->next) {
        if (e->hash == hash && e->length == len && memcmp(e->key, key, (size_t)len) == 0) {
            return e;
        }
    }
    return nullptr;
}

SchemaMapEntry *schemaMapFind(const SchemaMap *map, const char *key, int len) {
    if (!map->buckets) return nullptr;
    return schemaMapFindHashed(map, key, len, schemaHash(key, len));
}

static void mapGrow(SchemaMap *map) {
    uint32_t size = map->buckets ? (map->mask + 1) * 2 : 16;
    auto **nb = static_cast<SchemaMapEntry **>(domAllocZero(size * sizeof(SchemaMapEntry *)));
    if (map->buckets) {
        for (uint32_t i = 0; i <= map->mask; i++) {
            SchemaMapEntry *e = map->buckets[i];
            while (e) {
                SchemaMapEntry *next = e->next;
                e->next = nb[e->hash & (size - 1)];
                nb[e->hash & (size - 1)] = e;
                e = next;
            }
        }
        domFree(map->buckets);
    }
    map->buckets = nb;
    map->mask = size - 1;
}

SchemaMapEntry *schemaMapInsert(SchemaMap *map, const char *key, int len, int *isNew) {
    uint32_t hash = schemaHash(key, len);
    SchemaMapEntry *e = schemaMapFindHashed(map, key, len, hash);
    if (e) {
        if (isNew) *isNew = 0;
        return e;
    }
    if (!map->buckets || (uint32_t)map->count >= map->mask + 1) mapGrow(map);
    e = static_cast<SchemaMapEntry *>(domAlloc(offsetof(SchemaMapEntry, key) + (size_t)len + 1));
    e->hash = hash;
    e->length = len;
    e->value = nullptr;
    e->ivalue = 0;
    memcpy(e->key, key, (size_t)len);
    e->key[len] = '\0';
    e->next = map->buckets[hash & map->mask];
    map->buckets[hash & map->mask] = e;
    map->count++;
    if (isNew) *isNew = 1;
    return e;
}

void schemaMapRemove(SchemaMap *map, SchemaMapEntry *entry) {
    SchemaMapEntry **pp = &map->buckets[entry->hash & map->mask];
    while (*pp && *pp != entry) pp = &(*pp)->next;
    if (!*pp) return;
    *pp = entry->next;
    map->count--;
    domFree(entry);
}

void schemaMapForEach(const SchemaMap *map, int (*fn)(SchemaMapEntry *e, void *cd), void *cd) {
    if (!map->buckets) return;
    for (uint32_t i = 0; i <= map->mask; i++) {
        for (SchemaMapEntry *e = map->buckets[i]; e;) {
            SchemaMapEntry *next = e->next;
            if (fn(e, cd)) return;
            e = next;
        }
    }
}

/* =========================================================================
 * Schemas
 * ========================================================================= */

SchemaData *schemaCreate(void) {
    auto *s = static_cast<SchemaData *>(domAllocZero(sizeof(SchemaData)));
    schemaMapInit(&s->names);
    schemaMapInit(&s->namespaces);
    schemaMapInit(&s->prefixes);
    schemaMapInit(&s->keySpaces);
    schemaMapInit(&s->idSpaces);
    schemaMapInit(&s->docIds);
    s->particleCapacity = 256;
    s->particles = static_cast<SchemaCP **>(domAlloc(256 * sizeof(SchemaCP *)));
    s->choiceHashThreshold = 5;
    s->attributeHashThreshold = 5;
    s->validationState = VALIDATION_READY;
    s->defGeneration = 1;
    return s;
}

static void freeKeySpace(void *v) {
    auto *ks = static_cast<SchemaKeySpace *>(v);
    schemaMapClear(&ks->entries, nullptr);
    domFree(ks->name);
    domFree(ks);
}

static void freeIdSpace(void *v) {
    auto *is = static_cast<SchemaIdSpace *>(v);
    schemaMapClear(&is->ids, nullptr);
    domFree(is->name);
    domFree(is);
}

static void freeStackList(SchemaStackEntry *e) {
    while (e) {
        SchemaStackEntry *next = e->next;
        domFree(e->icounts);
        domFree(e);
        e = next;
    }
}

void schemaFree(SchemaData *s) {
    freeStackList(s->stack);
    freeStackList(s->stackPool);
    freeStackList(s->popped);
    for (int i = 0; i < s->particleCount; i++) {
        schemaFreeParticleContent(s->particles[i]);
        domFree(s->particles[i]);
    }
    domFree(s->particles);
    for (int i = 0; i < s->undoCount; i++) domFree(s->undo[i].snapshot);
    domFree(s->undo);
    for (int i = 0; i < s->pendingAttrCount; i++) domFree(s->pendingAttrs[i]);
    domFree(s->pendingAttrs);
    schemaMapClear(&s->names, domFree);
    schemaMapClear(&s->namespaces, nullptr);
    schemaMapClear(&s->prefixes, nullptr);
    schemaMapClear(&s->keySpaces, freeKeySpace);
    schemaMapClear(&s->idSpaces, freeIdSpace);
    schemaMapClear(&s->docIds, nullptr);
    if (s->prefixMappings) {
        for (char **p = s->prefixMappings; *p; p++) domFree(*p);
        domFree(s->prefixMappings);
    }
    domFree(s->startName);
    domFree(s->errMsg);
    domFree(s->pendingMarkers);
    if (s->commandName) Tcl_DecrRefCount(s->commandName);
    if (s->reportCommand) Tcl_DecrRefCount(s->reportCommand);
    domFree(s);
}

/* =========================================================================
 * Interning
 * ========================================================================= */

SchemaName *schemaInternName(SchemaData *s, const char *name, int len) {
    int isNew;
    SchemaMapEntry *e = schemaMapInsert(&s->names, name, len, &isNew);
    if (isNew) {
        auto *n = static_cast<SchemaName *>(domAllocZero(sizeof(SchemaName)));
        n->str = e->key;
        n->len = len;
        e->value = n;
    }
    return static_cast<SchemaName *>(e->value);
}

SchemaName *schemaFindName(const SchemaData *s, const char *name, int len) {
    SchemaMapEntry *e = schemaMapFind(&s->names, name, len);
    return e ? static_cast<SchemaName *>(e->value) : nullptr;
}

const char *schemaInternNamespace(SchemaData *s, const char *uri, int len) {
    if (len == 0) return nullptr;
    return schemaMapInsert(&s->namespaces, uri, len, nullptr)->key;
}

const char *schemaFindNamespace(const SchemaData *s, const char *uri, int len) {
    SchemaMapEntry *e = schemaMapFind(&s->namespaces, uri, len);
    return e ? e->key : nullptr;
}

/* =========================================================================
 * Particles
 * ========================================================================= */

SchemaCP *schemaNewParticle(SchemaData *s, SchemaCPKind kind, const char *name,
                            const char *nsURI) {
    auto *cp = static_cast<SchemaCP *>(domAllocZero(sizeof(SchemaCP)));
    cp->kind = kind;
    cp->name = name;
    cp->nsURI = nsURI;
    if (kind == CP_ELEMENT) cp->flags = F_TEXT_ONLY;
    if (s->particleCount == s->particleCapacity) {
        s->particleCapacity *= 2;
        s->particles = static_cast<SchemaCP **>(
            domRealloc(s->particles, (size_t)s->particleCapacity * sizeof(SchemaCP *)));
    }
    s->particles[s->particleCount++] = cp;
    s->defGeneration++;
    return cp;
}

void schemaFreeDomKeys(SchemaDomKey *k) {
    while (k) {
        SchemaDomKey *next = k->next;
        domFree(k->name);
        if (k->selector) xpathFreeAst(k->selector);
        for (int i = 0; i < k->nrFields; i++) {
            if (k->fields[i]) xpathFreeAst(k->fields[i]);
        }
        domFree(k->fields);
        domFree(k->emptyFieldSetValue);
        domFree(k);
        k = next;
    }
}

void schemaFreeParticleContent(SchemaCP *cp) {
    domFree(cp->children);
    domFree(cp->quants);
    cp->children = nullptr;
    cp->quants = nullptr;
    cp->childCount = cp->childCapacity = 0;
    for (int i = 0; i < cp->constraintCount; i++) {
        if (cp->constraints[i].release) cp->constraints[i].release(cp->constraints[i].data);
    }
    domFree(cp->constraints);
    cp->constraints = nullptr;
    cp->constraintCount = cp->constraintCapacity = 0;
    if (cp->words) Tcl_DecrRefCount(cp->words);
    cp->words = nullptr;
    if (cp->lookup) {
        schemaMapClear(cp->lookup, nullptr);
        domFree(cp->lookup);
        cp->lookup = nullptr;
    }
    if (cp->attrLookup) {
        schemaMapClear(cp->attrLookup, nullptr);
        domFree(cp->attrLookup);
        cp->attrLookup = nullptr;
    }
    for (int i = 0; i < cp->attrCount; i++) domFree(cp->attrs[i]);
    domFree(cp->attrs);
    cp->attrs = nullptr;
    cp->attrCount = cp->requiredCount = 0;
    schemaFreeDomKeys(cp->docKeys);
    cp->docKeys = nullptr;
    if (cp->sourceScript) Tcl_DecrRefCount(cp->sourceScript);
    cp->sourceScript = nullptr;
    if (cp->associated) Tcl_DecrRefCount(cp->associated);
    cp->associated = nullptr;
}

static void appendChild(SchemaData *s, SchemaCP *parent, SchemaCP *child, SchemaQuant q) {
    if (parent->childCount == parent->childCapacity) {
        parent->childCapacity = parent->childCapacity ? parent->childCapacity * 2 : 20;
        parent->children = static_cast<SchemaCP **>(
            domRealloc(parent->children, (size_t)parent->childCapacity * sizeof(SchemaCP *)));
        parent->quants = static_cast<SchemaQuant *>(
            domRealloc(parent->quants, (size_t)parent->childCapacity * sizeof(SchemaQuant)));
    }
    parent->children[parent->childCount] = child;
    parent->quants[parent->childCount] = q;
    parent->childCount++;
    s->defGeneration++;
}

/* Adds child to parent: the text-only flag follows the content; choices in
 * choices and interleaves are wrapped in a group; a quantified alternative
 * of a choice is wrapped in a group that carries the quantifier. */
void schemaAddToContent(SchemaData *s, SchemaCP *parent, SchemaCP *child, SchemaQuant q) {
    if (q.max == 0) return;   /* {0 0} adds nothing */
    if (parent->kind == CP_ELEMENT && (parent->flags & F_TEXT_ONLY)) {
        if (!(child->kind == CP_TEXT && child->constraintCount > 0)) parent->flags &= ~F_TEXT_ONLY;
    }
    const SchemaQuant one{1, 1};
    if ((parent->kind == CP_CHOICE || parent->kind == CP_INTERLEAVE) && child->kind == CP_CHOICE) {
        if (child->flags & F_MIXED) parent->flags |= F_MIXED;
        SchemaCP *wrap = schemaNewParticle(s, CP_PATTERN, nullptr, nullptr);
        appendChild(s, wrap, child, one);
        child = wrap;
    }
    if (parent->kind == CP_CHOICE && !schemaQuantIsOne(q)) {
        SchemaCP *wrap = schemaNewParticle(s, CP_PATTERN, nullptr, nullptr);
        appendChild(s, wrap, child, q);
        child = wrap;
        q = one;
    }
    appendChild(s, parent, child, q);
}

void schemaAddConstraint(SchemaCP *cp, const SchemaTextConstraint *tc) {
    if (cp->constraintCount == cp->constraintCapacity) {
        cp->constraintCapacity = cp->constraintCapacity ? cp->constraintCapacity * 2 : 4;
        cp->constraints = static_cast<SchemaTextConstraint *>(domRealloc(
            cp->constraints, (size_t)cp->constraintCapacity * sizeof(SchemaTextConstraint)));
    }
    cp->constraints[cp->constraintCount++] = *tc;
}

void schemaFinishParticle(SchemaData *s, SchemaCP *cp) {
    if (cp->kind == CP_ELEMENT && cp->attrCount > s->attributeHashThreshold && !cp->attrLookup) {
        cp->attrLookup = static_cast<SchemaMap *>(domAlloc(sizeof(SchemaMap)));
        schemaMapInit(cp->attrLookup);
        /* Chains keep declaration order: insert from the last one. */
        for (int i = cp->attrCount - 1; i >= 0; i--) {
            SchemaAttr *a = cp->attrs[i];
            int isNew;
            SchemaMapEntry *e = schemaMapInsertPtr(cp->attrLookup, a->name, &isNew);
            a->nextSameName = static_cast<SchemaAttr *>(e->value);
            e->value = a;
        }
    }
    if (cp->kind == CP_CHOICE && cp->childCount > s->choiceHashThreshold && !cp->lookup) {
        for (int i = 0; i < cp->childCount; i++) {
            SchemaCPKind k = cp->children[i]->kind;
            if (k != CP_ELEMENT && k != CP_TEXT) return;
        }
        auto *map = static_cast<SchemaMap *>(domAlloc(sizeof(SchemaMap)));
        schemaMapInit(map);
        for (int i = 0; i < cp->childCount; i++) {
            SchemaCP *c = cp->children[i];
            if (c->kind != CP_ELEMENT) continue;
            int isNew;
            SchemaMapEntry *e = schemaMapInsertPtr(map, c->name, &isNew);
            if (!isNew) {
                /* Two alternatives of one name: search linearly. */
                schemaMapClear(map, nullptr);
                domFree(map);
                return;
            }
            e->value = c;
        }
        cp->lookup = map;
    }
    s->defGeneration++;
}

SchemaAttr *schemaFindAttr(SchemaCP *body, const char *name, const char *nsURI) {
    if (body->attrLookup) {
        SchemaMapEntry *e = schemaMapFindPtr(body->attrLookup, name);
        for (SchemaAttr *a = e ? static_cast<SchemaAttr *>(e->value) : nullptr; a;
             a = a->nextSameName) {
            if (a->nsURI == nsURI) return a;
        }
        return nullptr;
    }
    for (int i = 0; i < body->attrCount; i++) {
        SchemaAttr *a = body->attrs[i];
        if (a->name == name && a->nsURI == nsURI) return a;
    }
    return nullptr;
}

/* =========================================================================
 * Undo log
 * ========================================================================= */

enum : int { UNDO_CREATED = 1, UNDO_COMPLETED = 2 };

SchemaMark schemaMark(const SchemaData *s) { return SchemaMark{s->undoCount, s->particleCount}; }

static SchemaUndo *newUndo(SchemaData *s) {
    if (s->undoCount == s->undoCapacity) {
        s->undoCapacity = s->undoCapacity ? s->undoCapacity * 2 : 32;
        s->undo = static_cast<SchemaUndo *>(
            domRealloc(s->undo, (size_t)s->undoCapacity * sizeof(SchemaUndo)));
    }
    SchemaUndo *u = &s->undo[s->undoCount++];
    memset(u, 0, sizeof *u);
    return u;
}

void schemaLogCreated(SchemaData *s, SchemaCP *cp, SchemaCP **slot) {
    SchemaUndo *u = newUndo(s);
    u->kind = UNDO_CREATED;
    u->cp = cp;
    u->slot = slot;
}

void schemaLogCompletion(SchemaData *s, SchemaCP *cp) {
    SchemaUndo *u = newUndo(s);
    u->kind = UNDO_COMPLETED;
    u->cp = cp;
    u->snapshot = static_cast<SchemaCP *>(domAlloc(sizeof(SchemaCP)));
    memcpy(u->snapshot, cp, sizeof(SchemaCP));
}

static void unlinkFromChain(SchemaCP **slot, SchemaCP *cp) {
    for (SchemaCP **pp = slot; *pp; pp = &(*pp)->sameName) {
        if (*pp == cp) {
            *pp = cp->sameName;
            return;
        }
    }
}

/* Undoes every definition step after mark, newest first, and frees the
 * particles created since: chains and placeholders are as they were. */
void schemaRollback(SchemaData *s, SchemaMark mark) {
    for (int i = s->undoCount - 1; i >= mark.undoCount; i--) {
        SchemaUndo *u = &s->undo[i];
        SchemaCP *cp = u->cp;
        if (u->kind == UNDO_CREATED) {
            if (u->slot) unlinkFromChain(u->slot, cp);
            if (cp->flags & F_FORWARD) s->undefinedCount--;
        } else {
            SchemaCP *snap = u->snapshot;
            if ((snap->flags & F_FORWARD) && !(cp->flags & F_FORWARD)) s->undefinedCount++;
            if (!(snap->flags & F_FORWARD) && (cp->flags & F_FORWARD)) s->undefinedCount--;
            schemaFreeParticleContent(cp);
            SchemaCP *chainNext = cp->sameName;
            memcpy(cp, snap, sizeof(SchemaCP));
            cp->sameName = chainNext;
            domFree(snap);
        }
    }
    s->undoCount = mark.undoCount;
    for (int i = s->particleCount - 1; i >= mark.particleCount; i--) {
        schemaFreeParticleContent(s->particles[i]);
        domFree(s->particles[i]);
    }
    if (mark.particleCount < s->particleCount) s->particleCount = mark.particleCount;
    s->defGeneration++;
}

void schemaCommitDefinitions(SchemaData *s) {
    for (int i = 0; i < s->undoCount; i++) domFree(s->undo[i].snapshot);
    s->undoCount = 0;
}

/* =========================================================================
 * Text type cycles
 * ========================================================================= */

/* Depth-first over the nested particles of the constraints, with an
 * explicit stack; a particle on the current path seen again is a cycle. */
int schemaTextTypeHasCycle(SchemaData *s, SchemaCP *root) {
    struct Frame { SchemaCP *cp; int next; };
    int cap = 64, top = 0;
    Frame *st = static_cast<Frame *>(domAlloc((size_t)cap * sizeof(Frame)));
    uint32_t serial = ++s->visitSerial;
    /* visitSerial marks "seen in this walk"; analysisLow 1 marks "on the
     * current path". */
    st[top++] = Frame{root, 0};
    root->visitSerial = serial;
    root->analysisLow = 1;
    int cycle = 0;
    while (top > 0 && !cycle) {
        Frame *f = &st[top - 1];
        if (f->next >= f->cp->constraintCount) {
            f->cp->analysisLow = 0;
            top--;
            continue;
        }
        SchemaCP *n = f->cp->constraints[f->next++].nested;
        if (!n) continue;
        if (n->visitSerial == serial) {
            if (n->analysisLow) cycle = 1;
            continue;
        }
        n->visitSerial = serial;
        n->analysisLow = 1;
        if (top == cap) {
            cap *= 2;
            st = static_cast<Frame *>(domRealloc(st, (size_t)cap * sizeof(Frame)));
        }
        st[top++] = Frame{n, 0};
    }
    for (int i = 0; i < top; i++) st[i].cp->analysisLow = 0;
    domFree(st);
    return cycle;
}

/* =========================================================================
 * Analysis
 *
 * Groups (patterns, interleaves, choices) that a match descends into are
 * checked freshly many times within one event when they are referenced
 * from many places.  The engine memoises the outcome of such a check per
 * event, which is exact only for groups without side effects (scripts,
 * key space markers, ID and key constraints) and outside reference cycles
 * (inside a cycle the recursion guard makes the outcome depend on the
 * stack).  This pass marks both properties.
 * ========================================================================= */

static bool isGroup(const SchemaCP *cp) {
    return cp->kind == CP_PATTERN || cp->kind == CP_INTERLEAVE || cp->kind == CP_CHOICE;
}

static bool textHasSideEffects(const SchemaCP *cp) {
    if (cp->flags & F_SIDE_EFFECTS) return true;
    for (int i = 0; i < cp->constraintCount; i++) {
        const SchemaTextConstraint *tc = &cp->constraints[i];
        if (tc->props & (TC_SCRIPT | TC_RECORDS)) return true;
        if (tc->nested && (tc->nested->flags & F_SIDE_EFFECTS)) return true;
    }
    return false;
}

static void markCycles(SchemaData *s) {
    /* Tarjan's strongly connected components, iteratively.  analysisIndex
     * is the discovery number (0 = not yet), analysisLow the low link. */
    struct Frame { SchemaCP *cp; int next; };
    int n = s->particleCount;
    Frame *work = static_cast<Frame *>(domAlloc((size_t)(n + 1) * sizeof(Frame)));
    SchemaCP **comp = static_cast<SchemaCP **>(domAlloc((size_t)(n + 1) * sizeof(SchemaCP *)));
    int compTop = 0, counter = 0;
    const unsigned int ON_STACK = 0x80000000u;
    for (int i = 0; i < n; i++) {
        s->particles[i]->analysisIndex = 0;
        s->particles[i]->flags &= ~(F_ON_CYCLE | ON_STACK);
    }
    for (int i = 0; i < n; i++) {
        SchemaCP *start = s->particles[i];
        if (!isGroup(start) || start->analysisIndex) continue;
        int top = 0;
        work[top++] = Frame{start, 0};
        start->analysisIndex = start->analysisLow = ++counter;
        comp[compTop++] = start;
        start->flags |= ON_STACK;
        while (top > 0) {
            Frame *f = &work[top - 1];
            SchemaCP *v = f->cp;
            if (f->next < v->childCount) {
                SchemaCP *w = v->children[f->next++];
                if (!isGroup(w)) continue;
                if (w == v) {
                    v->flags |= F_ON_CYCLE;
                    continue;
                }
                if (!w->analysisIndex) {
                    w->analysisIndex = w->analysisLow = ++counter;
                    comp[compTop++] = w;
                    w->flags |= ON_STACK;
                    work[top++] = Frame{w, 0};
                } else if (w->flags & ON_STACK) {
                    if (w->analysisIndex < v->analysisLow) v->analysisLow = w->analysisIndex;
                }
                continue;
            }
            if (v->analysisLow == v->analysisIndex) {
                int size = 0;
                SchemaCP *w;
                int base = compTop;
                do {
                    w = comp[--base];
                    size++;
                } while (w != v);
                for (int k = base; k < compTop; k++) {
                    comp[k]->flags &= ~ON_STACK;
                    if (size > 1) comp[k]->flags |= F_ON_CYCLE;
                }
                compTop = base;
            }
            top--;
            if (top > 0) {
                SchemaCP *parent = work[top - 1].cp;
                if (v->analysisLow < parent->analysisLow) parent->analysisLow = v->analysisLow;
            }
        }
    }
    domFree(work);
    domFree(comp);
}

void schemaAnalyze(SchemaData *s) {
    int n = s->particleCount;
    for (int i = 0; i < n; i++) s->particles[i]->flags &= ~F_SIDE_EFFECTS;
    /* Side effects propagate from text constraints and script or key
     * space children up through groups; iterate to the fixpoint. */
    bool changed = true;
    while (changed) {
        changed = false;
        for (int i = 0; i < n; i++) {
            SchemaCP *cp = s->particles[i];
            if (cp->flags & F_SIDE_EFFECTS) continue;
            bool se = false;
            if (cp->kind == CP_TEXT) {
                se = textHasSideEffects(cp);
            } else if (isGroup(cp)) {
                for (int k = 0; k < cp->childCount && !se; k++) {
                    SchemaCP *c = cp->children[k];
                    switch (c->kind) {
                    case CP_VIRTUAL: case CP_KEYSPACE_START: case CP_KEYSPACE_END:
                        se = true;
                        break;
                    case CP_TEXT: case CP_PATTERN: case CP_INTERLEAVE: case CP_CHOICE:
                        se = (c->flags & F_SIDE_EFFECTS) != 0;
                        break;
                    default:
                        break;
                    }
                }
            }
            if (se) {
                cp->flags |= F_SIDE_EFFECTS;
                changed = true;
            }
        }
    }
    markCycles(s);
    s->analysisGeneration = s->defGeneration;
}
