# vostrel_embed_dir(TARGET <lib> DIR <directory> FUNCTION <ns::Name> HEADER <include path>)
#
# Builds a static library <lib> that carries every file of <directory> (files and folders whose
# name starts with '.' are left out) as a table of vostrel::webshell::EmbeddedFile rows, path ->
# MIME type + bytes. The generated header, included as "<include path>", declares
#   std::span<const vostrel::webshell::EmbeddedFile> ns::Name();
# Adding, removing or changing a file of the directory regenerates the table at the next build.
function(vostrel_embed_dir)
  cmake_parse_arguments(E "" "TARGET;DIR;FUNCTION;HEADER" "" ${ARGN})
  get_filename_component(dir "${E_DIR}" ABSOLUTE)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dir}/*")
  set(out_h "${PROJECT_BINARY_DIR}/${E_HEADER}")
  string(REGEX REPLACE "\\.h$" ".cc" out_cc "${out_h}")
  get_filename_component(out_dir "${out_h}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT "${out_cc}" "${out_h}"
    COMMAND vostrel_webshell_embedgen "${out_cc}" "${out_h}" "${E_HEADER}" "${E_FUNCTION}" "${dir}"
    DEPENDS vostrel_webshell_embedgen ${inputs}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${E_TARGET} STATIC "${out_cc}")
  target_include_directories(${E_TARGET} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
endfunction()
