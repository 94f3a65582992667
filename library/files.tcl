# files.tcl --
#
#	Documents from files, for every script and for the sylv tool:
#	  sylv::parseFile path ?option ...?   parse a file, its bytes decoding
#	                                       themselves, base URL set to it
#	  ::sylv::extRefHandler base sys pub  an external entity command that
#	                                       loads local files only
#	and the helpers both share (file URLs, text decoding).

namespace eval ::sylv {}

# ---- file URLs ------------------------------------------------------------

# ::sylv::FileURL path --
#
#	The file: URL of a path: made absolute and normalized, every byte of
#	its UTF-8 form outside the unreserved characters and "/" written as
#	%XX.
proc ::sylv::FileURL {path} {
    set path [file normalize $path]
    if {[regexp {^[A-Za-z]:/} $path]} { set path /$path }
    if {[regexp {[^A-Za-z0-9/._~!$&'()*+,;=:@-]} $path]} {
        set out {}
        foreach byte [split [encoding convertto utf-8 $path] {}] {
            if {[regexp {[A-Za-z0-9/._~!$&'()*+,;=:@-]} $byte]} {
                append out $byte
            } else {
                binary scan $byte H2 hex
                append out % [string toupper $hex]
            }
        }
        set path $out
    }
    return file://$path
}

# ::sylv::PercentDecode text --
#
#	The text with every %XX replaced by the byte it stands for, the bytes
#	read as UTF-8.
proc ::sylv::PercentDecode {text} {
    if {[string first % $text] < 0} { return $text }
    set bytes [encoding convertto utf-8 $text]
    set out {}
    set start 0
    while {[regexp -indices -start $start {%([0-9A-Fa-f]{2})} $bytes whole hex]} {
        append out [string range $bytes $start [expr {[lindex $whole 0] - 1}]]
        append out [binary format H2 [string range $bytes {*}$hex]]
        set start [expr {[lindex $whole 1] + 1}]
    }
    append out [string range $bytes $start end]
    return [encoding convertfrom utf-8 $out]
}

# ::sylv::LocalPath reference base --
#
#	The local file a system identifier names: a file: URL, an absolute
#	path, or a reference relative to the base (a file: URL or a path; the
#	current directory when empty).  Anything that would leave the machine
#	(another URL scheme, a file: URL naming another host) is an error.
proc ::sylv::LocalPath {reference base} {
    if {[interp issafe]} {
        return -code error -errorcode {SYLV ENTITY SAFE} \
            "external entities are not loaded in a safe interpreter"
    }
    set path [URLPath $reference]
    if {[file pathtype $path] ne "relative"} {
        return [file normalize $path]
    }
    if {$base eq ""} {
        set dir [pwd]
    } elseif {[catch {URLPath $base} basePath]} {
        return -code error -errorcode {SYLV ENTITY REMOTE} \
            "refusing to load \"$reference\" relative to \"$base\": only local files are loaded"
    } else {
        set dir [file dirname $basePath]
    }
    return [file normalize [file join $dir $path]]
}

# ::sylv::URLPath reference --
#
#	The path part of a file: URL or of a plain (possibly relative) path,
#	percent-decoded, without query or fragment.  Other schemes and remote
#	hosts are errors.
proc ::sylv::URLPath {reference} {
    # A one-letter "scheme" is a drive letter on Windows.
    if {[regexp {^([A-Za-z][A-Za-z0-9+.-]*):(.*)$} $reference -> scheme rest]
            && !([string length $scheme] == 1
                 && $::tcl_platform(platform) eq "windows")} {
        if {[string tolower $scheme] ne "file"} {
            return -code error -errorcode {SYLV ENTITY REMOTE} \
                "refusing to load \"$reference\": only local files are loaded"
        }
        if {[string match //* $rest]} {
            set slash [string first / $rest 2]
            if {$slash < 0} { set slash [string length $rest] }
            set host [string range $rest 2 [expr {$slash - 1}]]
            if {$host ne "" && [string tolower $host] ne "localhost"} {
                return -code error -errorcode {SYLV ENTITY REMOTE} \
                    "refusing to load \"$reference\": only local files are loaded"
            }
            set rest [string range $rest $slash end]
        }
        regsub {[?#].*$} $rest {} rest
        set path [PercentDecode $rest]
        if {[regexp {^/[A-Za-z]:/} $path]} { set path [string range $path 1 end] }
        return $path
    }
    regsub {#.*$} $reference {} reference
    return [PercentDecode $reference]
}

# ---- decoding bytes ---------------------------------------------------------

# ::sylv::DecodeText bytes --
#
#	Decodes the bytes of an XML document, an external entity or a JSON
#	text into a string: a byte order mark, else the pattern of the first
#	bytes, else the encoding named in an XML or text declaration, else
#	UTF-8 decides.  The byte order mark is dropped.
proc ::sylv::DecodeText {bytes} {
    binary scan $bytes cu4 lead
    set lead [lrange [concat $lead {0 0 0 0}] 0 3]
    lassign $lead b0 b1 b2 b3
    if {$b0 == 0xEF && $b1 == 0xBB && $b2 == 0xBF} {
        return [encoding convertfrom utf-8 [string range $bytes 3 end]]
    }
    if {$b0 == 0xFE && $b1 == 0xFF} { return [Utf16 [string range $bytes 2 end] big] }
    if {$b0 == 0xFF && $b1 == 0xFE} { return [Utf16 [string range $bytes 2 end] little] }
    if {$b0 == 0 && $b1 == 0x3C && $b2 == 0 && $b3 == 0x3F} { return [Utf16 $bytes big] }
    if {$b0 == 0x3C && $b1 == 0 && $b2 == 0x3F && $b3 == 0} { return [Utf16 $bytes little] }
    set encoding utf-8
    if {[regexp {^<\?xml[ \t\r\n][^>]*encoding[ \t\r\n]*=[ \t\r\n]*["']([A-Za-z][A-Za-z0-9._-]*)["']} \
             [string range $bytes 0 255] -> name]} {
        set encoding [TclEncoding $name]
    }
    return [encoding convertfrom $encoding $bytes]
}

# ::sylv::Utf16 bytes order --
#
#	UTF-16 bytes in the given byte order ("big" or "little") as a string.
proc ::sylv::Utf16 {bytes order} {
    set native [expr {$::tcl_platform(byteOrder) eq "littleEndian" ? "little" : "big"}]
    if {$order ne $native} {
        binary scan $bytes s* units
        set bytes [binary format S* $units]
    }
    return [encoding convertfrom unicode $bytes]
}

# ::sylv::TclEncoding name --
#
#	The Tcl encoding for an encoding name of an XML declaration.
proc ::sylv::TclEncoding {name} {
    set n [string tolower $name]
    switch -regexp -matchvar m -- $n {
        {^utf-?8$}                          { return utf-8 }
        {^(us-)?ascii$}                     { return ascii }
        {^(iso[-_]?8859-1|latin-?1|l1)$}    { return iso8859-1 }
        {^iso[-_]?8859-([0-9]+)$}           { set enc iso8859-[lindex $m 1] }
        {^(windows-|cp)(125[0-8])$}         { set enc cp[lindex $m 2] }
        {^(shift_jis|sjis|x-sjis)$}         { set enc shiftjis }
        {^(euc-jp|euc-kr|euc-cn|koi8-r|koi8-u|big5|gb2312)$} { set enc $n }
        default                             { set enc $n }
    }
    if {$enc ni [encoding names]} {
        return -code error -errorcode {SYLV ENCODING} "unknown encoding \"$name\""
    }
    return $enc
}

# ---- the external entity command ---------------------------------------------

# ::sylv::extRefHandler base systemId publicId --
#
#	An external entity command for dom parse -externalentitycommand, the
#	parser command and schema validation: resolves the system identifier
#	against the base URL to a local file, reads it and returns
#	{string URL text}, the URL being the file's, so that references inside
#	it resolve against it.  Never fetches from the network; refuses in a
#	safe interpreter.
proc ::sylv::extRefHandler {base systemId publicId} {
    if {$systemId eq ""} {
        return -code error -errorcode {SYLV ENTITY NOSYSTEMID} \
            "external entity \"$publicId\" has no system identifier"
    }
    set path [LocalPath $systemId $base]
    set chan [open $path rb]
    try {
        set bytes [read $chan]
    } finally {
        close $chan
    }
    return [list string [FileURL $path] [DecodeText $bytes]]
}

# ---- sylv::parseFile -------------------------------------------------------

# Options of dom parse that take a value, and those that choose a parser
# reading a string only.
namespace eval ::sylv {
    variable ParseValueOptions {
        -feedbackAfter -channel -baseurl -externalentitycommand -useForeignDTD
        -paramentityparsing -feedbackcmd -jsonroot -validateCmd -jsonmaxnesting
        -billionLaughsAttackProtectionMaximumAmplification
        -billionLaughsAttackProtectionActivationThreshold
    }
    variable ParseFlagOptions {
        -keepEmpties -simple -html -json -html5 -ignorexmlns -keepCDATA -forest
    }
}

# ::sylv::ReadText chan parser --
#
#	The text of a channel opened as bytes, for a parser that takes a
#	string: UTF-8 (after a byte order mark) is decoded by the channel
#	itself, which leaves a string the parser takes without converting it
#	again; UTF-16, and for the simple XML parser a declared encoding, go
#	through DecodeText.
proc ::sylv::ReadText {chan parser} {
    set head [read $chan 4]
    seek $chan 0
    if {$parser eq "-simple" || [regexp {^(\xFE\xFF|\xFF\xFE|\x00<|<\x00)} $head]} {
        return [DecodeText [read $chan]]
    }
    if {[string match "\xEF\xBB\xBF*" $head]} { seek $chan 3 }
    fconfigure $chan -encoding utf-8 -translation lf
    return [read $chan]
}

# ::sylv::parseFile path ?option ...? --
#
#	Parses the file at path with dom parse and the given options; returns
#	the document.  The file is read as bytes, so that its XML declaration
#	or byte order mark decides the encoding (for JSON and HTML the byte
#	order mark, else UTF-8), and the document's base URL is the file's
#	URL unless -baseurl is given.  The file is closed on every path.
proc ::sylv::parseFile {path args} {
    variable ParseValueOptions
    variable ParseFlagOptions
    set all [concat $ParseValueOptions $ParseFlagOptions]
    set fromString {}
    for {set i 0} {$i < [llength $args]} {incr i} {
        set word [lindex $args $i]
        set opt [tcl::prefix match -error {} $all $word]
        if {$opt eq ""} {
            if {[string match -* $word]} continue   ;# dom parse reports it
            return -code error -errorcode {TCL WRONGARGS} \
                "wrong # args: should be \"sylv::parseFile path ?option ...?\""
        }
        if {$opt eq "-channel"} {
            return -code error -errorcode {SYLV USAGE} \
                "sylv::parseFile reads the file itself: -channel is not allowed"
        }
        if {$opt in {-json -html -html5 -simple}} { set fromString $opt }
        if {$opt in $ParseValueOptions} { incr i }
    }
    set chan [open $path rb]
    try {
        if {$fromString ne ""} {
            return [dom parse -baseurl [FileURL $path] {*}$args -- [ReadText $chan $fromString]]
        }
        return [dom parse -baseurl [FileURL $path] {*}$args -channel $chan]
    } finally {
        close $chan
    }
}
