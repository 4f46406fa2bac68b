# The root certificate authorities the relay trusts travel inside the
# program, so that every machine trusts the same ones whatever its own store
# holds or lacks.
#
# vulo_carried_roots_bundle(): sets VULO_CARRIED_ROOTS_FILE, the PEM bundle a
# build carries, and the cache entry VULO_CARRIED_ROOTS_VERSION, which set
# that is. By default it is Debian's copy of Mozilla's roots: every
# certificate of the ca-certificates package, in name order, gathered into
# the build tree, and the version is the package's. The cache variable
# VULO_CARRIED_ROOTS names another PEM file to carry instead.
#
# vulo_embed_carried_roots(<output> <pem>...): a build step that writes
# <output>, a C++ source defining vulo::relay::carried_root_certificates() as
# the bytes of the PEM files one after another.
#
# Run as a script (cmake -DPEMS=<a|b|...> -DOUTPUT=<file> -P this file) it is
# that build step.

include(${CMAKE_CURRENT_LIST_DIR}/VuloEmbedBytes.cmake)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "|" ";" pems "${PEMS}")
  set(hex "")
  set(names "")
  foreach(pem IN LISTS pems)
    file(READ ${pem} part HEX)
    string(APPEND hex "${part}")
    get_filename_component(name ${pem} NAME)
    list(APPEND names ${name})
  endforeach()
  if(hex STREQUAL "")
    message(FATAL_ERROR "The root certificate bundle is empty: ${pems}")
  endif()
  list(JOIN names ", " names)
  vulo_write_bytes_source(${OUTPUT} "${hex}" FROM "${names}" HEADER relay/carried_roots.h
                          NAMESPACE vulo::relay FUNCTION carried_root_certificates)
  return()
endif()

set(VULO_CARRIED_ROOTS "" CACHE FILEPATH
    "PEM bundle of the root certificates the relay trusts; empty: Debian's Mozilla set (package ca-certificates)")

function(vulo_carried_roots_bundle)
  if(VULO_CARRIED_ROOTS)
    if(NOT EXISTS ${VULO_CARRIED_ROOTS})
      message(FATAL_ERROR "VULO_CARRIED_ROOTS names no file: ${VULO_CARRIED_ROOTS}")
    endif()
    set(bundle ${VULO_CARRIED_ROOTS})
    set(version "the file ${VULO_CARRIED_ROOTS}")
  else()
    set(dir /usr/share/ca-certificates/mozilla)
    file(GLOB certificates ${dir}/*.crt)
    list(SORT certificates)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ca-certificates
                    OUTPUT_VARIABLE package_version RESULT_VARIABLE found ERROR_QUIET)
    if(NOT certificates OR NOT found EQUAL 0)
      message(FATAL_ERROR "No root certificates in ${dir}: install Debian's ca-certificates package, "
                          "or name a PEM bundle with -DVULO_CARRIED_ROOTS=<file>")
    endif()
    set(pem "")
    foreach(certificate IN LISTS certificates)
      file(READ ${certificate} text)
      string(APPEND pem "${text}")
    endforeach()
    # Rewritten only when the set changed, so a reconfigure does not rebuild
    # the client; an upgrade of the package reconfigures.
    set(bundle ${CMAKE_BINARY_DIR}/carried-roots.pem)
    file(WRITE ${bundle}.new "${pem}")
    configure_file(${bundle}.new ${bundle} COPYONLY)
    file(REMOVE ${bundle}.new)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir} ${certificates})
    set(version "Debian ca-certificates ${package_version}")
  endif()
  file(STRINGS ${bundle} begins REGEX "^-----BEGIN CERTIFICATE-----")
  list(LENGTH begins count)
  set(VULO_CARRIED_ROOTS_VERSION "${version}" CACHE STRING
      "The root certificates this build carries (found by the configure step)" FORCE)
  message(STATUS "Carried root certificates: ${version}, ${count} certificates")
  set(VULO_CARRIED_ROOTS_FILE ${bundle} PARENT_SCOPE)
endfunction()

function(vulo_embed_carried_roots output)
  list(JOIN ARGN "|" pems)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -DPEMS=${pems} -DOUTPUT=${output} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
                     DEPENDS ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
                     COMMENT "Embedding the carried root certificates in ${output}" VERBATIM)
endfunction()
