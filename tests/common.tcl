# common.tcl --
#
#	Sourced by every test file: loads the package from the build directory
#	and defines shared helpers and constraints.

package require tcltest 2.2
namespace import -force ::tcltest::*

if {[lsearch -exact [package names] sylv] < 0 || [catch {package present sylv}]} {
    set ::auto_path [linsert $::auto_path 0 $::env(SYLV_BUILD_DIR)]
    package require sylv
}

set ::testData [file join [file dirname [info script]] data]
set ::conformanceDir [file normalize [file join [file dirname [info script]] .. .. shared conformance]]
if {[info exists ::env(SYLV_CONFORMANCE)]} { set ::conformanceDir $::env(SYLV_CONFORMANCE) }

# Sets the constraint for a folder of public conformance cases (files
# matching pattern in dir).  Without them the tests are skipped with a
# message; when SYLV_REQUIRE_CONFORMANCE is set (CI sets it) their absence
# is a failing test instead.
proc conformanceSuite {constraint dir {pattern *}} {
    set found [expr {[file isdirectory $dir] && [llength [glob -nocomplain -dir $dir $pattern]] > 0}]
    testConstraint $constraint $found
    if {$found} return
    if {[info exists ::env(SYLV_REQUIRE_CONFORMANCE)] && $::env(SYLV_REQUIRE_CONFORMANCE)} {
        test $constraint-0.1 "conformance cases $pattern in $dir" \
            -body [list llength [glob -nocomplain -dir $dir $pattern]] -match regexp -result {^[1-9]}
    } else {
        puts "conformance cases $pattern not found in $dir: the $constraint tests are skipped"
    }
}

testConstraint threads [expr {![catch {package require Thread}]}]
testConstraint xmllint [expr {[auto_execok xmllint] ne ""}]
testConstraint hasParse [expr {![catch {dom parse <a/>} d] && ![catch {$d delete}]}]

# Builds the given command as a wrong-args message like Tcl's own.
proc wrongArgs {cmd} { return "wrong # args: should be \"$cmd\"" }

# Tests that hold gigabytes of text run only where MemAvailable shows at
# least that much (in GB), and never under ThreadSanitizer, whose shadow
# memory multiplies the footprint several times.
proc memAvailableKB {} {
    if {[catch {open /proc/meminfo} f]} { return 0 }
    set kb 0
    foreach line [split [read $f] \n] {
        if {[regexp {^MemAvailable:\s+(\d+)} $line -> kb]} break
    }
    close $f
    return $kb
}
proc bigMemory {gb} {
    if {[info exists ::env(SYLV_SANITIZER)] && $::env(SYLV_SANITIZER) eq "tsan"} { return 0 }
    expr {[memAvailableKB] >= $gb * 1024 * 1024}
}

# A time budget in milliseconds for tests that tell linear from quadratic
# work: generous, and ten times that in a sanitized build.
proc timeBudget {ms} {
    if {[info exists ::env(SYLV_SANITIZER)]} { return [expr {$ms * 10}] }
    return $ms
}

# A channel that yields "<a>", n bytes "x" and "</a>" without holding
# them: for texts larger than a string should be.
namespace eval bigText {
    variable block [string repeat x 1048576]
    variable state   ;# per channel: text before, bytes of x left, text after
    proc handler {cmd chan args} {
        variable state
        variable block
        switch -- $cmd {
            initialize { return {initialize finalize watch read} }
            finalize { unset -nocomplain state($chan) }
            watch {}
            read {
                set count [lindex $args 0]
                lassign $state($chan) head n tail
                set k [expr {max(0, min($n, $count - [string length $head], [string length $block]))}]
                set out $head[string range $block 0 $k-1]
                incr n -$k
                if {$n == 0 && [string length $out] + [string length $tail] <= $count} {
                    append out $tail
                    set tail ""
                }
                set state($chan) [list "" $n $tail]
                return $out
            }
        }
    }
}
proc bigTextChannel {n} {
    set chan [chan create read bigText::handler]
    set bigText::state($chan) [list <a> $n </a>]
    fconfigure $chan -translation binary -buffersize 1048576
    return $chan
}

# A compact picture of a node and its subtree, built only from node
# methods (not from a serializer): <name{uri} a='v'>children</>, T[text],
# C[cdata], !-[comment], ?[target|data].
proc tree {node} {
    switch [$node nodeType] {
        ELEMENT_NODE {
            set s "<[$node nodeName]"
            set uri [$node namespaceURI]
            if {$uri ne ""} { append s "{$uri}" }
            foreach a [$node attributeNames] {
                append s " $a='[$node getAttribute $a]'"
            }
            append s ">"
            foreach c [$node childNodes] { append s [tree $c] }
            return "$s</>"
        }
        TEXT_NODE { return "T\[[$node nodeValue]\]" }
        CDATA_SECTION_NODE { return "C\[[$node nodeValue]\]" }
        COMMENT_NODE { return "!-\[[$node nodeValue]\]" }
        PROCESSING_INSTRUCTION_NODE { return "?\[[$node target]|[$node data]\]" }
    }
    return "?"
}

# The picture of all top-level nodes of a document.
proc docTree {doc} {
    set s ""
    foreach c [$doc childNodes] { append s [tree $c] }
    return $s
}

# Parses, returns the picture and frees the document.
proc parseTree {args} {
    set doc [dom parse {*}$args]
    try { docTree $doc } finally { $doc delete }
}

# Character data against XML's whitespace, which is the space, tab,
# carriage return and line feed (#x20 #x9 #xD #xA) and nothing else: the
# content of one element as written, its text once parsed, and whether
# that text is blank.  A carriage return reaches a parser only as a
# character reference (a literal one is read as a line end).  No-break,
# next-line, line-separator, ideographic and zero-width spaces are text;
# a form feed is not a character of XML at all.
set ::xmlSpaceCases [list \
    " "                 " "             1 \
    "\t"                "\t"            1 \
    "\n"                "\n"            1 \
    "&#13;"             "\r"            1 \
    "&#9;&#10;&#32;"    "\t\n "         1 \
    " \t\n&#13; "       " \t\n\r "      1 \
    "\r\n\r"            "\n\n"          1 \
    "&#xA0;"            "\u00a0"        0 \
    " &#xA0; "          " \u00a0 "      0 \
    "\t&#x85;"          "\t\u0085"      0 \
    "&#x2028;"          "\u2028"        0 \
    "&#x3000;\n"        "\u3000\n"      0 \
    "&#x200B;"          "\u200b"        0 \
    " x "               " x "           0 \
    "\n\t.&#13;"        "\n\t.\r"       0 \
]
