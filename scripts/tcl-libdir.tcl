# Prints the first directory of Tcl's package path that is writable or creatable,
# for `make install`.
foreach d [concat [list [info library]/..] $::auto_path] {
    set d [file normalize $d]
    if {[string match /usr/share/* $d]} continue
    if {[file isdirectory $d]} { puts $d; exit 0 }
}
puts [file normalize [file join [info library] ..]]
