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
