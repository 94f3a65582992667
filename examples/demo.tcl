# demo.tcl --
#
#	A short tour of the sylv toolkit.  Run with `make demo`.

if {[info exists ::env(SYLV_BUILD_DIR)]} {
    set ::auto_path [linsert $::auto_path 0 [file normalize $::env(SYLV_BUILD_DIR)]]
}
package require sylv
puts "sylv [package present sylv] with [dom featureinfo expatversion]"

proc section {title} { puts "\n== $title" }

section "Parsing XML"
set xml {<shelf xmlns:x="http://example.org/extra">
  <book id="b1" year="1965"><title>Dune</title><author>Herbert</author></book>
  <book id="b2" year="1815"><title>Emma</title><author>Austen</author></book>
  <book id="b3" year="1951" x:signed="yes"><title>Foundation</title><author>Asimov</author></book>
</shelf>}
set doc [dom parse $xml]
set shelf [$doc documentElement]
puts "  document element: [$shelf nodeName], [llength [$shelf childNodes]] children"

section "XPath"
foreach query {
    {count(//book)}
    {//book[@year < 1960]/title/text()}
    {string(//book[last()]/@x:signed)}
    {sum(//book/@year) div count(//book)}
} {
    set r [$shelf selectNodes -namespaces {x http://example.org/extra} $query type]
    if {$type eq "nodes"} { set r [lmap n $r {$n nodeValue}] }
    puts [format "  %-40s %-8s %s" $query $type $r]
}

section "Editing"
set b4 [$doc createElement book]
$b4 setAttribute id b4 year 2020
$b4 appendChild [$doc createTextNode "New arrival"]
$shelf insertBefore $b4 [$shelf firstChild]
[$doc selectNodes {//book[@id='b2']}] delete
puts "  ids now: [lmap b [$doc selectNodes //book] {$b getAttribute id}]"

section "Serializing"
puts [$doc asXML -indent 2]
puts "  canonical first book: [[$shelf firstChild] asCanonicalXML]"

section "Handles are checked"
set gone [$doc createElement tmp]
$gone delete
puts "  using a deleted node: [catch {domNode $gone nodeName} msg] -> $msg"
$doc delete

section "JSON in and out"
set jdoc [dom parse -json {{"name": "sylv", "tags": ["xml", "json"], "stable": true, "version": 0.94}}]
puts "  tags: [lmap n [$jdoc selectNodes {//tags/text()}] {$n nodeValue}] ([[$jdoc selectNodes //tags] jsonType])"
puts "  version + 1 = [$jdoc selectNodes {number(//version) + 1}]"
puts "  back: [$jdoc asJSON]"
$jdoc delete

section "Building with node commands"
dom createNodeCmd elementNode item
dom createNodeCmd textNode t
set doc [dom createDocument list]
[$doc documentElement] appendFromScript {
    foreach fruit {apple pear plum} { item kind fruit { t $fruit } }
}
puts "  [$doc asXML -indent none]"
puts "  as list: [[$doc documentElement] asList]"
$doc delete

section "Event parsing"
set counts [dict create]
set p [expat -elementstartcommand {apply {{name attrs} { dict incr ::counts $name }}}]
$p parse $xml
$p free
puts "  start tags seen: $counts"
set pp [sylv::pullparser pp -ignorewhitecdata]
$pp input $xml
set titles {}
while {[set ev [$pp next]] ne "END_DOCUMENT"} {
    if {$ev eq "START_TAG" && [$pp tag] eq "title"} {
        $pp next
        lappend titles [$pp text]
    }
}
$pp delete
puts "  titles pulled: $titles"

section "Name and character checks"
foreach s {book 1book p:book} {
    puts [format "  %-8s name=%d qname=%d ncname=%d" $s [dom isName $s] [dom isQName $s] [dom isNCName $s]]
}
puts "  clearString: [dom clearString -replace ? "a\x01b"]"
puts "\ndone"
