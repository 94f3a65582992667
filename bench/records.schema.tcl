# records.schema.tcl --
#
#	The documents of bench/gen as a sylv::schema definition (the same
#	grammar and datatypes as bench/records.rng).  Sourced with the schema
#	command in the variable schema.

$schema define {
    defelement records {
        attribute generator {fixed sylv-bench}
        element record * {
            attribute id {id}
            attribute type {enumeration {order quote return}}
            attribute created {dateTime}
            attribute priority {integer}
            element customer {
                attribute ref {match {c[0-9]*}; maxLength 7}
                attribute country {enumeration {DE SE FR IE CH JP US DK GR}}
                text {minLength 1; maxLength 60}
            }
            element items {
                element item + {
                    attribute sku {match {SKU-[0-9][0-9][0-9][0-9][0-9]}}
                    attribute qty {positiveInteger}
                    attribute price {number}
                    text
                }
            }
            element note {
                attribute lang {enumeration {en de fr}}
                mixed {
                    element b {text}
                    element phone {text}
                }
            }
            element total {
                attribute currency {fixed EUR}
                text {number}
            }
        }
    }
}
