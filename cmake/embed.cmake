# Turns every file under a folder into a C++ source holding its bytes, so the program carries them.
#
#   vaxo_embed_folder(TARGET target DIR folder OUTPUT file.cpp
#                     [NAMESPACE ns INCLUDE header TYPE row] [FILES file...])
#
# The generated file defines `<ns>::Table()` (by default `vaxo::webui::internal::Table()`, declared in
# INCLUDE, by default "webui/webui.h") returning a span of TYPE rows {path, data, mod_time} (by default
# WebFile) with paths relative to the folder, each beginning with "/". It is regenerated whenever a file
# of the folder changes or one is added or removed (the glob is re-checked at build time). FILES names
# the folder's files instead of the glob, for a folder that the build itself fills.
function(vaxo_embed_folder)
  cmake_parse_arguments(E "" "TARGET;DIR;OUTPUT;NAMESPACE;INCLUDE;TYPE" "FILES" ${ARGN})
  if(E_FILES)
    set(files ${E_FILES})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_DIR}/*)
    list(SORT files)
  endif()
  set(names "")
  foreach(v NAMESPACE INCLUDE TYPE)
    if(E_${v})
      list(APPEND names -D${v}=${E_${v}})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUTPUT=${E_OUTPUT} ${names} -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${E_OUTPUT})
endfunction()

# Embeds a text file (a JSON schema, say) as a function returning its bytes, so the text lives in a file
# of its own beside the package's sources and the program still carries it:
#
#   vaxo_embed_text(TARGET target FILE name.schema.json FUNCTION ns::Name INCLUDE "pkg/header.h")
#
# generates a source defining `std::string_view ns::Name()` (declared in INCLUDE): the file's bytes without
# its last line end. The file is read at configure time, and a change to it configures again.
function(vaxo_embed_text)
  cmake_parse_arguments(E "" "TARGET;FILE;FUNCTION;INCLUDE" "" ${ARGN})
  get_filename_component(path ${E_FILE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(REGEX REPLACE "\n$" "" text "${text}")  # the file's last line end is not part of the text
  string(FIND "${text}" ")EMBEDDED\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw string's end marker )EMBEDDED\"")
  endif()
  string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" _ ${E_FUNCTION})
  set(ns ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  get_filename_component(base ${E_FILE} NAME)
  string(MAKE_C_IDENTIFIER ${base} id)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${id}.cpp)
  set(body "// Generated at configure time from ${base}; do not edit.\n#include \"${E_INCLUDE}\"\n\nnamespace ${ns} {\n\nstd::string_view ${name}() {\n  static constexpr std::string_view kText = R\"EMBEDDED(${text})EMBEDDED\";\n  return kText;\n}\n\n}  // namespace ${ns}\n")
  # Written only when it changes, so that configuring again rebuilds nothing.
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL body)
    file(WRITE ${out} "${body}")
  endif()
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
