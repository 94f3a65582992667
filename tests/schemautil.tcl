# schemautil.tcl --
#
#	Helpers of the schema test files (sourced by schema*.test).

source [file join [file dirname [info script]] common.tcl]

proc xmlEscape {s} { string map {& &amp; < &lt; > &gt; \" &quot;} $s }

# A fresh schema command "s" with the given definitions.
proc schemaOf {script} {
    catch {rename ::s {}}
    sylv::schema ::s
    ::s define $script
    return ::s
}

# Validates xml with schema (default s) from a string, from a DOM tree and
# through dom parse -validateCmd; the three must agree.  Returns 1 or 0.
proc valid {xml {schema ::s}} {
    set r1 [$schema validate $xml]
    set doc [dom parse $xml]
    set r2 [$schema domvalidate $doc]
    $doc delete
    set r3 [expr {![catch {dom parse -validateCmd $schema $xml} d]}]
    if {$r3} { $d delete }
    if {$r1 != $r2 || $r1 != $r3} {
        return "disagree: validate $r1 domvalidate $r2 dom-parse $r3"
    }
    return $r1
}

# The message of a failed string validation.
proc whyNot {xml {schema ::s}} {
    if {[$schema validate $xml msg]} { return "valid" }
    return $msg
}

# The values of list vals that the schema accepts as text of <v>.
proc acceptedTexts {constraint vals} {
    schemaOf [list defelement v [list text $constraint]]
    set out {}
    foreach v $vals {
        if {[s validate "<v>[xmlEscape $v]</v>"]} { lappend out $v }
    }
    return $out
}
