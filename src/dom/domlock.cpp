/*
 * domlock.cpp --
 *
 *	The pool of document lock records and the writer-preferring
 *	reader/writer lock each document owns.
 */

#include "dom/dom.h"

#include <cstdio>
#include <cstdlib>

TCL_DECLARE_MUTEX(lockMutex)
static domLockRecord *domLocks = nullptr;

/* The locks the calling thread holds, so that a nested lock on the same
 * thread can be refused instead of deadlocking. */
struct HeldLocks {
    domLockRecord **items = nullptr;
    int count = 0, capacity = 0;
    ~HeldLocks() { free(items); }
};
static thread_local HeldLocks heldLocks;

static void noteHeld(domLockRecord *dl) {
    HeldLocks &h = heldLocks;
    if (h.count == h.capacity) {
        h.capacity = h.capacity ? 2 * h.capacity : 8;
        h.items = static_cast<domLockRecord **>(realloc(h.items, h.capacity * sizeof(*h.items)));
        if (!h.items) DOM_PANIC("unable to allocate the list of held locks");
    }
    h.items[h.count++] = dl;
}

static void noteReleased(domLockRecord *dl) {
    HeldLocks &h = heldLocks;
    for (int i = h.count - 1; i >= 0; i--) {
        if (h.items[i] == dl) {
            h.items[i] = h.items[--h.count];
            return;
        }
    }
}

/* A new lock record with its mutex and conditions made now.  Tcl makes
 * them on first use otherwise, and that first use may come from any of the
 * threads that share the document: testing whether one exists yet is not
 * synchronised with the thread that makes it.  Made here, by the thread
 * that creates the document, they exist before any other thread can reach
 * the record. */
static domLockRecord *newLockRecord() {
    /* Lock records live for the whole process and are finalized by the
     * exit handler; they are not counted as document allocations. */
    domLockRecord *dl = static_cast<domLockRecord *>(calloc(1, sizeof(domLockRecord)));
    if (!dl) DOM_PANIC("unable to allocate a document lock");
    Tcl_MutexLock(&dl->mutex);
    /* A wait with a zero time-out returns at once, having made the
     * condition. */
    Tcl_Time now = {0, 0};
    Tcl_ConditionWait(&dl->readCondition, &dl->mutex, &now);
    Tcl_ConditionWait(&dl->writeCondition, &dl->mutex, &now);
    Tcl_MutexUnlock(&dl->mutex);
    return dl;
}

/* Takes a lock record from the pool (or makes one) for a new document. */
void domLocksAttach(domDocument *doc) {
    Tcl_MutexLock(&lockMutex);
    domLockRecord *dl = domLocks;
    if (dl) domLocks = dl->next;
    Tcl_MutexUnlock(&lockMutex);
    /* (made outside lockMutex: no two of the mutexes are held at once) */
    if (!dl) dl = newLockRecord();
    dl->doc = doc;
    dl->next = nullptr;
    dl->lockCount = 0;
    dl->numReadersWaiting = dl->numWritersWaiting = 0;
    doc->lock = dl;
}

/* Returns the document's record to the pool. */
void domLocksDetach(domDocument *doc) {
    Tcl_MutexLock(&lockMutex);
    domLockRecord *dl = doc->lock;
    if (!dl || dl->doc != doc) {
        Tcl_MutexUnlock(&lockMutex);
        DOM_PANIC("document lock mismatch");
    }
    dl->doc = nullptr;
    dl->next = domLocks;
    domLocks = dl;
    doc->lock = nullptr;
    Tcl_MutexUnlock(&lockMutex);
}

/* how 0: read lock, waiting while a writer holds or awaits the lock;
 * how 1: write lock, waiting until nobody holds it. */
void domLocksLock(domLockRecord *dl, int how) {
    if (!dl->mutex) {
        /* made with the record, before any other thread can see it */
        DOM_PANIC("document lock without its mutex");
    }
    Tcl_MutexLock(&dl->mutex);
    if (how == 0) {
        while (dl->lockCount < 0 || dl->numWritersWaiting > 0) {
            dl->numReadersWaiting++;
            Tcl_ConditionWait(&dl->readCondition, &dl->mutex, nullptr);
            dl->numReadersWaiting--;
        }
        dl->lockCount++;
    } else {
        while (dl->lockCount != 0) {
            dl->numWritersWaiting++;
            Tcl_ConditionWait(&dl->writeCondition, &dl->mutex, nullptr);
            dl->numWritersWaiting--;
        }
        dl->lockCount = -1;
    }
    Tcl_MutexUnlock(&dl->mutex);
    noteHeld(dl);
}

void domLocksUnlock(domLockRecord *dl) {
    Tcl_MutexLock(&dl->mutex);
    if (dl->lockCount > 0) dl->lockCount--;
    else if (dl->lockCount < 0) dl->lockCount = 0;
    if (dl->numWritersWaiting > 0) {
        Tcl_ConditionNotify(&dl->writeCondition);
    } else if (dl->numReadersWaiting > 0) {
        Tcl_ConditionNotify(&dl->readCondition);
    }
    Tcl_MutexUnlock(&dl->mutex);
    noteReleased(dl);
}

int domLocksHeldByCaller(domLockRecord *dl) {
    const HeldLocks &h = heldLocks;
    for (int i = 0; i < h.count; i++)
        if (h.items[i] == dl) return 1;
    return 0;
}

/* Exit handler: finalizes every pooled record. */
void domLocksFinalize(ClientData) {
    Tcl_MutexLock(&lockMutex);
    domLockRecord *dl = domLocks;
    while (dl) {
        domLockRecord *next = dl->next;
        Tcl_MutexFinalize(&dl->mutex);
        Tcl_ConditionFinalize(&dl->readCondition);
        Tcl_ConditionFinalize(&dl->writeCondition);
        free(dl);
        dl = next;
    }
    domLocks = nullptr;
    Tcl_MutexUnlock(&lockMutex);
}
