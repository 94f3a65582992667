/*
 * fuzz_tcl.cpp --
 *
 *	libFuzzer driver: feeds each input to one of the package's script
 *	entry points inside a real interpreter.  The entry point is chosen by
 *	FUZZ_MODE at build time: parse (dom parse, then serialize, query and
 *	edit the tree), json (dom parse -json and asJSON), xpath (a query
 *	against a fixed document), events (the expat parser command with
 *	handlers, fed in two pieces), html, html5 and simple (dom parse -html,
 *	-html5 and -simple with and without their options, then asHTML, asXML
 *	and a query).
 */

#include <tcl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef FUZZ_MODE
#define FUZZ_MODE "parse"
#endif

static Tcl_Interp *interp;
static Tcl_Obj *script;
static Tcl_Encoding utf8;

static const char *scriptFor(const char *mode) {
    if (!strcmp(mode, "json"))
        return "if {![catch {dom parse -json -jsonmaxnesting 100 $input d}]} {"
               " catch {$d asJSON}; catch {$d asJSON -indent 2}; catch {$d asXML};"
               " catch {$d selectNodes {//*}}; $d delete }";
    if (!strcmp(mode, "html"))
        return "foreach o {{} {-forest -keepEmpties}} {"
               " if {![catch {dom parse -html {*}$o $input d}]} {"
               " catch {$d asHTML}; catch {$d asHTML -htmlEntities -escapeNonASCII};"
               " catch {$d asXML}; catch {$d selectNodes {//*|//@*}}; $d delete } }";
    if (!strcmp(mode, "html5"))
        return "foreach o {{} {-ignorexmlns -keepEmpties}} {"
               " set d [dom parse -html5 {*}$o $input];"
               " catch {$d asHTML -doctypeDeclaration 1}; catch {$d asXML};"
               " catch {$d selectNodes {//*|//@*}}; $d delete }";
    if (!strcmp(mode, "simple"))
        return "foreach o {{} {-forest -keepCDATA -keepEmpties}} {"
               " if {![catch {dom parse -simple {*}$o $input d}]} {"
               " catch {$d asXML}; catch {$d asHTML}; catch {$d selectNodes {//*|//@*}};"
               " $d delete } }";
    if (!strcmp(mode, "xpath"))
        return "catch {$::fdoc selectNodes -namespaces {p urn:p} $input}";
    if (!strcmp(mode, "events"))
        return "set p [expat -namespace -elementstartcommand {apply {args {}}}"
               " -characterdatacommand {apply {args {}}} -final 0];"
               " set h [expr {[string length $input] / 2}];"
               " catch {$p parse [string range $input 0 $h-1]; $p configure -final 1;"
               " $p parse [string range $input $h end]}; $p free";
    return "if {![catch {dom parse -keepEmpties $input d}]} {"
           " catch {$d asXML}; catch {$d asCanonicalXML}; catch {$d selectNodes {//node()|//@*}};"
           " catch {[$d documentElement] cloneNode -deep};"
           " catch {foreach n [$d selectNodes //*] {$n setAttribute x y; $n normalize}};"
           " catch {$d asXML -indent 1}; $d delete }";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    const char *lib = getenv("SYLV_FUZZ_LIB");
    if (!lib) lib = SYLV_FUZZ_LIB;
    Tcl_Obj *load = Tcl_ObjPrintf("load %s Sylv;"
                                  " set fdoc [dom parse {<r xmlns:p='urn:p'><a n='1'>x<b/>y</a>"
                                  "<p:c id='i'>z<!--c--><?pi d?></p:c><a n='2'/></r>}]",
                                  lib);
    Tcl_IncrRefCount(load);
    if (Tcl_EvalObjEx(interp, load, 0) != TCL_OK) {
        fprintf(stderr, "cannot load %s: %s\n", lib, Tcl_GetStringResult(interp));
        exit(1);
    }
    Tcl_DecrRefCount(load);
    utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    script = Tcl_NewStringObj(scriptFor(FUZZ_MODE), -1);
    Tcl_IncrRefCount(script);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    /* The input as text: bytes taken as UTF-8 where they form it.  Tcl's
     * own decoder may look a few bytes past a truncated sequence at the end
     * of its input, so the copy it reads is padded with NULs. */
    char *padded = static_cast<char *>(calloc(size + 8, 1));
    memcpy(padded, data, size);
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    Tcl_ExternalToUtfDString(utf8, padded, (int)size, &ds);
    free(padded);
    Tcl_SetVar2Ex(interp, "input", nullptr,
                  Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds)), 0);
    Tcl_DStringFree(&ds);
    Tcl_EvalObjEx(interp, script, 0);
    Tcl_ResetResult(interp);
    return 0;
}
