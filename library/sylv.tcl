# sylv.tcl --
#
#	The script library loaded with the sylv package: default callbacks
#	that the extension looks up by name.

namespace eval ::dom {
    namespace eval DOMImplementation {}
    namespace eval domDoc {}
    namespace eval domNode {}
    namespace eval xpathFunc {}
}

# ::dom::domParseFeedback --
#
#	The default progress command of dom parse -feedbackAfter: does nothing.
proc ::dom::domParseFeedback {args} {
    return
}

# Files and external entities: sylv::parseFile, ::sylv::extRefHandler.
source [file join [file dirname [info script]] files.tcl]
