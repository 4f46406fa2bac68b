# vulo_embed_install_script(<script> <output>): writes <output>, a C++ source
# that defines vulo::entry::installation_script() as the bytes of <script>,
# CR LF line ends included, so the script travels inside the executable
# byte for byte. Editing the script reconfigures the build.
include(${CMAKE_CURRENT_LIST_DIR}/VuloEmbedBytes.cmake)

function(vulo_embed_install_script script output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(READ ${script} hex HEX)
  vulo_write_bytes_source(${output} "${hex}" FROM installer/install-service.ps1 HEADER entry/install_script.h
                          NAMESPACE vulo::entry FUNCTION installation_script)
endfunction()
