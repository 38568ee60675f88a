# embed_files(<prefix> NAMESPACE <ns> FILES <symbol> <path> ...)
# Generates one C++ source per file holding its bytes as a std::string_view named <ns>::<symbol>;
# the list of generated sources is returned in <prefix>_SOURCES. Sources are regenerated when the
# embedded file changes.
set(_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_one.cmake")
function(embed_files prefix)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES" ${ARGN})
  set(sources)
  list(LENGTH E_FILES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_FILES ${i} symbol)
    list(GET E_FILES ${j} path)
    set(out "${CMAKE_BINARY_DIR}/generated/embedded/${prefix}_${symbol}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${path} -DOUTPUT=${out} -DSYMBOL=${symbol} -DNS=${E_NAMESPACE}
              -P "${_EMBED_SCRIPT}"
      DEPENDS "${path}" "${_EMBED_SCRIPT}"
      COMMENT "Embedding ${path}"
      VERBATIM)
    list(APPEND sources "${out}")
  endforeach()
  set(${prefix}_SOURCES ${sources} PARENT_SCOPE)
endfunction()
