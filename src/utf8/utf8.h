/*
 * utf8.h --
 *
 *	The boundary between Tcl's string form and plain UTF-8, shared by the
 *	script layer and the event parsers.
 *
 *	Tcl 8.6 keeps characters above U+FFFF as two 3-byte surrogate sequences
 *	and U+0000 as C0 80.  The DOM, expat and gumbo use plain UTF-8.  Every
 *	string that crosses between Tcl and the DOM or a parser or serializer
 *	goes through these helpers.  They copy only when something must change.
 */

#ifndef SYLV_UTF8_H
#define SYLV_UTF8_H

#include <tcl.h>
#include <climits>
#include <cstddef>

/* Tcl's form to plain UTF-8.  Returns s itself when nothing changes, else
 * the DString's buffer (initialised here in either case; free it). */
const char *tcldom_TclToUtf8(const char *s, int len, Tcl_DString *ds, int *outLen);
/* Plain UTF-8 to Tcl's form, appended to ds (which must be initialised).
 * TCL_ERROR, with ds unchanged, when the result would exceed the largest
 * Tcl value. */
int         tcldom_Utf8ToTclDString(const char *s, size_t len, Tcl_DString *ds);
/* A new Tcl value from plain UTF-8 bytes, for names and messages: a value
 * that cannot exist ends the process.  Node content (text, attribute
 * values, joined strings), whose size a script decides, goes through the
 * checked form below. */
Tcl_Obj    *tcldom_NewUtf8Obj(const char *s, int len);
/* The checked form, for strings of any length: null, with a message in
 * interp when given, when the Tcl form would exceed the largest Tcl value
 * or the available memory. */
Tcl_Obj    *tcldom_NewUtf8ObjLarge(Tcl_Interp *interp, const char *s, size_t len);
/* The longest string a Tcl value holds, in bytes. */
#define TCLDOM_MAX_VALUE_LENGTH ((size_t)INT_MAX - 1)
/* Sets the message for a string of len bytes that no Tcl value can hold
 * (when interp is given); returns TCL_ERROR. */
int         tcldom_TooLargeError(Tcl_Interp *interp, size_t len);
/* Appends plain UTF-8 bytes to an unshared Tcl value; TCL_ERROR, with the
 * message in interp when given and obj unchanged, when the result would
 * exceed the largest Tcl value or the available memory. */
int         tcldom_AppendUtf8ToObj(Tcl_Interp *interp, Tcl_Obj *obj, const char *s, size_t len);
/* Sets the interpreter result from plain UTF-8 (a name or a message). */
void        tcldom_SetUtf8Result(Tcl_Interp *interp, const char *s, int len);
/* The same for node content, checked: TCL_OK, or TCL_ERROR with the
 * message when the value is too large for a Tcl value. */
int         tcldom_SetUtf8ResultLarge(Tcl_Interp *interp, const char *s, size_t len);
/* 1 if the plain UTF-8 bytes need conversion for Tcl. */
int         tcldom_Utf8NeedsConversion(const char *s, int len);

/* Converts a Tcl value's string to plain UTF-8 for the length of a scope. */
struct tcldom_Utf8Arg {
    Tcl_DString ds;
    const char *str;
    int len;
    explicit tcldom_Utf8Arg(Tcl_Obj *obj) {
        int l;
        const char *s = Tcl_GetStringFromObj(obj, &l);
        str = tcldom_TclToUtf8(s, l, &ds, &len);
    }
    tcldom_Utf8Arg(const char *s, int l) { str = tcldom_TclToUtf8(s, l, &ds, &len); }
    ~tcldom_Utf8Arg() { Tcl_DStringFree(&ds); }
    tcldom_Utf8Arg(const tcldom_Utf8Arg &) = delete;
    tcldom_Utf8Arg &operator=(const tcldom_Utf8Arg &) = delete;
};

#endif /* SYLV_UTF8_H */
