# Turns every file under a folder into a C++ source holding its bytes, so the program carries them.
#
#   vaxo_embed_folder(TARGET target DIR folder OUTPUT file.cpp)
#
# The generated file defines `vaxo::webui::internal::Table()` returning a span of {path, data,
# mod_time} with paths relative to the folder, each beginning with "/". It is regenerated whenever a
# file of the folder changes or one is added or removed (the glob is re-checked at build time).
function(vaxo_embed_folder)
  cmake_parse_arguments(E "" "TARGET;DIR;OUTPUT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_DIR}/*)
  list(SORT files)
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUTPUT=${E_OUTPUT} -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${E_OUTPUT})
endfunction()
