# demo.tcl --
#
#	A short tour of the sylv toolkit.  Run with `make demo`.

if {[info exists ::env(SYLV_BUILD_DIR)]} {
    set ::auto_path [linsert $::auto_path 0 [file normalize $::env(SYLV_BUILD_DIR)]]
}
package require sylv
puts "sylv [package present sylv] with [dom featureinfo expatversion]"

proc section {title} { puts "\n== $title" }

section "Name and character checks"
foreach s {book 1book p:book xmlfoo} {
    puts [format "  %-8s name=%d qname=%d ncname=%d" $s [dom isName $s] [dom isQName $s] [dom isNCName $s]]
}
puts "  clearString: [dom clearString -replace ? "a\x01b"]"

section "Building a document"
set doc [dom createDocument shelf]
set shelf [$doc documentElement]
puts "  document element: [$shelf nodeName]"

section "Handles are checked"
set gone [$doc createElement tmp]
$gone delete
puts "  using a deleted node: [catch {domNode $gone nodeName} msg] -> $msg"

$doc delete
puts "\ndone"
