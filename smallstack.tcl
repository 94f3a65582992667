
        set auto_path {/work/wt-xslt2/build-asan /work/wt-xslt2/build-asan /usr/share/tcltk/tcl8.6 /usr/share/tcltk /usr/lib /usr/local/lib/tcltk /usr/local/share/tcltk /usr/lib/tcltk/x86_64-linux-gnu /usr/lib/tcltk /usr/lib/tcltk/tcl8.6}
        package require sylv
        
        set s [string repeat <div> 100000]
        foreach p {-html -simple} {
            set t0 [clock milliseconds]
            catch {dom parse $p $s} msg
            puts "$p [lindex [split $msg \n] 0] [expr {[clock milliseconds] - $t0 < 20000}]"
        }
        set doc [dom parse -html5 -ignorexmlns $s]
        # gumbo keeps no error records (with them this input takes
        # tens of gigabytes)
        set f [open /proc/self/status]
        regexp {VmHWM:\s+(\d+)} [read $f] -> kb
        close $f
        puts [expr {$kb < 1024 * 1024 ? "under 1 GB" : "$kb kB"}]
        puts [string length [$doc asHTML]]
        puts [string length [$doc asXML -indent none]]
        puts [llength [$doc selectNodes {//div[last()]}]]
        $doc delete
        puts done
    
    
