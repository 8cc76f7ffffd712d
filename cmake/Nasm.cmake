# dravlen_nasm(<output> <source> <format> [extra nasm args...])
# Assembles a test or sample program with nasm at build time.
function(dravlen_nasm out src format)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${NASM} -f ${format} ${ARGN} -o ${out} ${src}
    DEPENDS ${src}
    COMMENT "nasm ${src}")
endfunction()
