# sylv_xslt.tcl --
#
#	sylv's side of the XSLT benchmark.  In "apply" mode: parses the
#	stylesheet (compiled once into a stylesheet command) and the document,
#	then times the transformation reps times (the result document deleted
#	after each, outside the timing) and prints "apply SECONDS" (median) and
#	"nodes N" (nodes of the result).  In "whole" mode: what xsltproc does in
#	one process -- parse both, transform once, write the result to stdout.
#
#	Usage: tclsh sylv_xslt.tcl builddir apply|whole stylesheet document ?reps?

lassign $argv buildDir mode xslFile xmlFile reps
set auto_path [linsert $auto_path 0 $buildDir]
package require sylv
dom setObjectCommands token

proc readDoc {path} {
    set f [open $path]
    fconfigure $f -encoding utf-8
    set d [dom parse -keepEmpties -channel $f]
    close $f
    return $d
}

set style [domDoc [readDoc $xslFile] toXSLTcmd]
set doc [readDoc $xmlFile]
if {$mode eq "whole"} {
    set res [$style $doc]
    fconfigure stdout -translation lf -encoding utf-8
    domDoc $res asXML -indent none -channel stdout
    exit 0
}
proc median {values} {
    set values [lsort -real $values]
    set n [llength $values]
    if {$n % 2} { return [lindex $values [expr {$n / 2}]] }
    return [expr {([lindex $values [expr {$n / 2 - 1}]] + [lindex $values [expr {$n / 2}]]) / 2.0}]
}
set times {}
for {set i 0} {$i < $reps} {incr i} {
    set t0 [clock microseconds]
    set res [$style $doc]
    lappend times [expr {([clock microseconds] - $t0) / 1e6}]
    set nodes [llength [domDoc $res selectNodes {//node() | //@*}]]
    domDoc $res delete
}
puts "version sylv [package require sylv]"
puts "apply [median $times]"
puts "nodes $nodes"
