# Writes pkgIndex.tcl for the built library (run at build time by CMake).
file(WRITE ${OUT} "package ifneeded sylv ${VERSION} \\
    \"[list load [file join \$dir ${LIBFILE}] Sylv]; \\
      [list source [file join \$dir library sylv.tcl]]\"
")
