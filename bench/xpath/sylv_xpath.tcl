# sylv_xpath.tcl --
#
#	sylv's side of the XPath benchmark: parses the document, then times
#	selectNodes (parsed expressions cached, handles as tokens) for every
#	query, reps times each, and prints "index seconds summary" lines like
#	peer_xpath.
#
#	Usage: tclsh sylv_xpath.tcl builddir file queryfile reps

lassign $argv buildDir file queryFile reps
set auto_path [linsert $auto_path 0 $buildDir]
package require sylv
dom setObjectCommands token

set f [open $file]
fconfigure $f -encoding utf-8
set doc [dom parse -channel $f]
close $f
set f [open $queryFile]
fconfigure $f -encoding utf-8
set queries [lsearch -all -inline -not [split [read $f] \n] {}]
close $f

proc median {values} {
    set values [lsort -real $values]
    set n [llength $values]
    if {$n % 2} { return [lindex $values [expr {$n / 2}]] }
    return [expr {([lindex $values [expr {$n / 2 - 1}]] + [lindex $values [expr {$n / 2}]]) / 2.0}]
}

set i 0
foreach q $queries {
    set times {}
    set summary error
    for {set r 0} {$r < $reps} {incr r} {
        set t0 [clock microseconds]
        if {[catch {domDoc $doc selectNodes -cache 1 $q type} res]} {
            set summary error
            break
        }
        lappend times [expr {([clock microseconds] - $t0) / 1e6}]
        switch -- $type {
            nodes - attrnodes - mixed { set summary [llength $res] }
            empty { set summary 0 }
            bool { set summary [expr {$res ? "true" : "false"}] }
            string { set summary "[string length [encoding convertto utf-8 $res]]chars" }
            default {
                set summary [expr {[string is double -strict $res] ? [format %.10g $res] : $res}]
            }
        }
        unset res
    }
    puts "$i [format %.6f [expr {[llength $times] ? [median $times] : 0}]] $summary"
    flush stdout
    incr i
}
