# sylv_driver.tcl --
#
#	sylv on one benchmark document: dom parse from a string and from a
#	channel, resident memory of the parsed tree, asXML (unindented, like
#	libxml2's xmlDocDumpMemory) and freeing the document.  Prints one
#	"key value" line per measurement for bench/run.
#
#	Usage: tclsh sylv_driver.tcl builddir mode file reps
#	  mode "string": parse from a string, memory, asXML, free (the loop of
#	  the peers' drivers); mode "channel": parse from a channel only; mode
#	  "records": bytes per element, attribute and text node, from
#	  documents of reps nodes of each kind (file is not used).

lassign $argv buildDir mode file reps
set auto_path [linsert $auto_path 0 $buildDir]
package require sylv

proc rss {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {[regexp {VmRSS:\s+(\d+)} $text -> kb]} { return [expr {$kb * 1024}] }
    return -1
}
proc seconds {usec} { format %.6f [expr {$usec / 1e6}] }

if {$mode ne "records"} {
    set f [open $file]
    fconfigure $f -encoding utf-8
    set xml [read $f]
    close $f
    # Make sure the string is resident and in its final form before measuring.
    string length $xml
}

puts "version [package present sylv]"
if {$mode eq "records"} {
    # Bytes of one record of each kind: resident memory of documents of
    # $reps empty elements, of elements with one attribute each, and of
    # elements with one short text each, less the elements' own share.
    # Every document stays alive until the end: memory given back by a
    # deleted document is kept for the next one, which would then grow the
    # resident size by nothing.  The first document warms up the process.
    set n $reps
    set docs [list [dom parse "<r>[string repeat {<e a="1">t</e>} $n]</r>"]]
    foreach {key item} {element {<e/>} attribute {<e a="1"/>} text {<e>t</e>}} {
        set text "<r>[string repeat $item $n]</r>"
        set rss0 [rss]
        lappend docs [dom parse $text]
        set bytes($key) [expr {double([rss] - $rss0) / $n}]
    }
    puts "bytes_element [format %.1f $bytes(element)]"
    puts "bytes_attribute [format %.1f [expr {$bytes(attribute) - $bytes(element)}]]"
    puts "bytes_text [format %.1f [expr {$bytes(text) - $bytes(element)}]]"
    exit 0
}
if {$mode eq "channel"} {
    # dom parse from a channel (a process of its own, so that the string
    # mode below runs the same loop as the peers' drivers).
    for {set i 0} {$i < $reps} {incr i} {
        set f [open $file]
        fconfigure $f -encoding utf-8
        set t0 [clock microseconds]
        set doc [dom parse -channel $f]
        set t1 [clock microseconds]
        close $f
        puts "parse_channel [seconds [expr {$t1 - $t0}]]"
        $doc delete
    }
    exit 0
}
for {set i 0} {$i < $reps} {incr i} {
    set rss0 [rss]
    set t0 [clock microseconds]
    set doc [dom parse $xml]
    set t1 [clock microseconds]
    puts "parse [seconds [expr {$t1 - $t0}]]"
    if {$i == 0} { puts "rss [expr {[rss] - $rss0}]" }

    set t0 [clock microseconds]
    set out [$doc asXML -indent none]
    set t1 [clock microseconds]
    puts "serialize [seconds [expr {$t1 - $t0}]]"
    puts "serialized_bytes [string length $out]"
    unset out

    set t0 [clock microseconds]
    $doc delete
    set t1 [clock microseconds]
    puts "free [seconds [expr {$t1 - $t0}]]"
    flush stdout
}
