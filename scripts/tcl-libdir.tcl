# Prints the directory of Tcl's package path that `make install` installs
# into: /usr/local/lib/tcltk when Tcl searches it (the place for locally
# built packages), else the first searched directory outside /usr/share.
set candidates $::auto_path
foreach d $candidates {
    if {[string match /usr/local/lib/tcltk* $d]} { puts $d; exit 0 }
}
foreach d $candidates {
    set d [file normalize $d]
    if {[string match /usr/share/* $d]} continue
    if {[file isdirectory $d]} { puts $d; exit 0 }
}
puts [file normalize [file join [info library] ..]]
