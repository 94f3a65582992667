# all.tcl --
#
#	Runs every test file of the suite and ends with one line
#	"N passed, N failed" (", N skipped" when some were skipped); exits
#	non-zero when any test failed.
#
#	Usage: tclsh tests/all.tcl ?-file pattern? ?tcltest options...?
#	The library is taken from $env(SYLV_BUILD_DIR) (default: build/).

package require Tcl 8.6
package require tcltest 2.2
namespace import ::tcltest::*

set testsDir [file normalize [file dirname [info script]]]
set root [file dirname $testsDir]
if {![info exists ::env(SYLV_BUILD_DIR)]} {
    set ::env(SYLV_BUILD_DIR) [file join $root build]
}
set ::env(SYLV_BUILD_DIR) [file normalize $::env(SYLV_BUILD_DIR)]

configure -testdir $testsDir -singleproc 1 {*}$argv
if {[llength [configure -file]] == 0 || [configure -file] eq "*.test"} {
    configure -file *.test
}

# Count results per file by intercepting tcltest's summary.
set totals [dict create passed 0 failed 0 skipped 0]
proc ::tcltest::cleanupTestsHook {} {
    variable numTests
    upvar #0 totals totals
    dict incr totals passed $numTests(Passed)
    dict incr totals failed $numTests(Failed)
    dict incr totals skipped $numTests(Skipped)
    set ::fileFailed $numTests(Failed)
}

set failedFiles {}
foreach file [lsort [::tcltest::GetMatchingFiles]] {
    set tail [file tail $file]
    puts stdout $tail
    set ::fileFailed 0
    if {[catch {
        uplevel #0 [list source $file]
    } msg opts]} {
        puts stdout "ERROR in $tail: $msg"
        puts stdout [dict get $opts -errorinfo]
        dict incr totals failed
        incr ::fileFailed
    }
    if {$::fileFailed > 0} { lappend failedFiles $tail }
}

set p [dict get $totals passed]
set f [dict get $totals failed]
set s [dict get $totals skipped]
if {[llength $failedFiles]} { puts stdout "Files with failures: $failedFiles" }
set line "$p passed, $f failed"
if {$s > 0} { append line ", $s skipped" }
puts stdout $line
exit [expr {$f > 0}]
