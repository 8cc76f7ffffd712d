# dravlen_nasm(<output> <source> <format> [extra nasm args...])
# Assembles a test or sample program with nasm at build time.
function(dravlen_nasm out src format)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${NASM} -f ${format} ${ARGN} -o ${out} ${src}
    DEPENDS ${src}
    COMMENT "nasm ${src}")
endfunction()

# dravlen_elf32_program(<target> <source.asm> <output>)
# Assembles a sample program with nasm and links it with ld into a 32-bit ELF
# executable at <output>, built with the default target <target>.
function(dravlen_elf32_program target src out)
  find_program(DRAVLEN_LD ld REQUIRED)
  get_filename_component(name ${out} NAME_WE)
  get_filename_component(dir ${out} DIRECTORY)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  dravlen_nasm(${obj} ${src} elf32)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${DRAVLEN_LD} -m elf_i386 -o ${out} ${obj}
    DEPENDS ${obj}
    COMMENT "ld ${name}")
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()
