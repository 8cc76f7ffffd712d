# Writes the shell completion scripts and the manual page of dravlen from the
# program itself (cmake -P, at build time):
#   cmake -DDRAVLEN=<bin/dravlen> -DOUT=<stage> -P WriteShellFiles.cmake
foreach(file IN ITEMS "bash;share/bash-completion/completions/dravlen"
                      "zsh;share/zsh/site-functions/_dravlen"
                      "man;share/man/man1/dravlen.1")
  list(GET file 0 kind)
  list(GET file 1 path)
  if(kind STREQUAL "man")
    set(args man-page)
  else()
    set(args completion ${kind})
  endif()
  get_filename_component(dir ${OUT}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${DRAVLEN} ${args} OUTPUT_FILE ${OUT}/${path}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DRAVLEN} ${args} failed: ${rc}")
  endif()
  file(RENAME ${OUT}/${path}.new ${OUT}/${path})
endforeach()
