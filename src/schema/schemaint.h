/*
 * schemaint.h --
 *
 *	Internal header of the schema engine: what the matching core shares
 *	with the key space and DOM key constraint code.
 */

#ifndef SYLV_SCHEMAINT_H
#define SYLV_SCHEMAINT_H

#include "schema/schema.h"

/* scriptFailed values: 1 a script failed (its message is kept and becomes
 * a Tcl error of the validation method); 2 a validation error whose
 * message is set, which a later alternative may still overrule; 3 a
 * validation error that nothing overrules (a failed key space end). */
enum : int { SF_SCRIPT = 1, SF_INVALID = 2, SF_FATAL = 3 };

inline bool schemaFatal(const SchemaData *s) {
    return s->scriptFailed == SF_SCRIPT || s->scriptFailed == SF_FATAL;
}

/* Sets msg as the validation message unless a script already failed;
 * returns 0. */
int schemaFailWith(SchemaData *s, const char *msg, int level = SF_INVALID);

/* Calls the report command for an error; 1 when the error counts as
 * recovered.  name/ns/text describe what the report is about (each may be
 * null); index is the child index for the recovery of unexpected
 * elements.  force skips the rule that errors inside a group that has not
 * matched anything yet are left to the enclosing level. */
int schemaRecover(SchemaData *s, int type, int action, const char *name, int nameLen,
                  const char *ns, int nsLen, const char *text, int textLen, int index,
                  int force = 0);

/* Name and namespace of the innermost element on the stack. */
void schemaInnermostNames(const SchemaData *s, const char **name, int *nameLen, const char **ns,
                          int *nsLen);

#endif /* SYLV_SCHEMAINT_H */
