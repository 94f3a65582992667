# events_driver.tcl --
#
#	The event parsers on one benchmark document: the expat parser command
#	with no handlers, with empty start/end/text scripts, with a text
#	script only, and the pull parser stepping through every event.  Prints
#	one "key seconds" line per measurement for bench/events.
#
#	Usage: tclsh events_driver.tcl builddir file reps

lassign $argv buildDir file reps
set auto_path [linsert $auto_path 0 $buildDir]
package require sylv

set f [open $file]
fconfigure $f -encoding utf-8
set xml [read $f]
close $f
string length $xml

proc seconds {usec} { format %.6f [expr {$usec / 1e6}] }
proc noop {args} {}

proc timeParse {key args} {
    set p [expat {*}$args]
    set t0 [clock microseconds]
    $p parse $::xml
    set t1 [clock microseconds]
    $p free
    puts "$key [seconds [expr {$t1 - $t0}]]"
}

for {set i 0} {$i < $reps} {incr i} {
    timeParse expat_nohandlers
    timeParse expat_empty -elementstartcommand noop -elementendcommand noop \
        -characterdatacommand noop
    timeParse expat_fastcall -fastcall 1 -elementstartcommand noop -elementendcommand noop \
        -characterdatacommand noop
    timeParse expat_text -characterdatacommand noop

    sylv::pullparser pp
    pp input $xml
    set t0 [clock microseconds]
    while {[pp next] ne "END_DOCUMENT"} {}
    set t1 [clock microseconds]
    pp delete
    puts "pull [seconds [expr {$t1 - $t0}]]"
    flush stdout
}
