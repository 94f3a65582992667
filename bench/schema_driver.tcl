# schema_driver.tcl --
#
#	sylv::schema on one benchmark document, with the grammar of
#	bench/records.schema.tcl.  Prints one "key value" line per measurement
#	for bench/schema.
#
#	Usage: tclsh schema_driver.tcl builddir mode file reps
#	  validatefile  validatefile (and the peak resident memory after it)
#	  validatefile-noids  the same with the id constraint left out: the one
#	                table that grows with the document is the ID table
#	  validate      validate of the document read into a string beforehand
#	  domvalidate   domvalidate of a tree built beforehand
#	  parse         dom parse, then dom parse -validateCmd, alternately

lassign $argv buildDir mode file reps
set auto_path [linsert $auto_path 0 $buildDir]
package require sylv

proc peak {} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {[regexp {VmHWM:\s+(\d+)} $text -> kb]} { return [expr {$kb * 1024}] }
    return -1
}
proc seconds {usec} { format %.6f [expr {$usec / 1e6}] }
proc measure {key script} {
    set t0 [clock microseconds]
    set r [uplevel 1 $script]
    set t1 [clock microseconds]
    puts "$key [seconds [expr {$t1 - $t0}]]"
    return $r
}

sylv::schema s
set schema s
set f [open [file join [file dirname [info script]] records.schema.tcl]]
set definition [read $f]
close $f
if {$mode eq "validatefile-noids"} {
    set definition [string map {{attribute id {id}} {attribute id}} $definition]
}
eval $definition

puts "version [package present sylv]"
if {[string match validatefile* $mode]} {
    set key [expr {$mode eq "validatefile" ? "" : "_noids"}]
    puts "hwm_start$key [peak]"
    for {set i 0} {$i < $reps} {incr i} {
        if {![measure validatefile$key {s validatefile $file msg}]} { error "not valid: $msg" }
    }
    puts "hwm$key [peak]"
    exit 0
}

set f [open $file]
fconfigure $f -encoding utf-8
set xml [read $f]
close $f
string length $xml

switch $mode {
    validate {
        for {set i 0} {$i < $reps} {incr i} {
            if {![measure validate {s validate $xml msg}]} { error "not valid: $msg" }
        }
    }
    domvalidate {
        set doc [dom parse $xml]
        for {set i 0} {$i < $reps} {incr i} {
            if {![measure domvalidate {s domvalidate $doc msg}]} { error "not valid: $msg" }
        }
        $doc delete
    }
    parse {
        for {set i 0} {$i < $reps} {incr i} {
            set doc [measure domparse {dom parse $xml}]
            $doc delete
            set doc [measure domparse_validate {dom parse -validateCmd s $xml}]
            $doc delete
        }
    }
}
