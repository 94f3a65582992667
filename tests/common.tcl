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
