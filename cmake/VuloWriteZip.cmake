# cmake -DBUILD_DIR=<build> -DSTAGE=<folder> -DZIP=<file> -P VuloWriteZip.cmake
# Installs the build into an empty STAGE (executables stripped of their
# debugging symbols) and writes ZIP with STAGE's content at its top, so that
# unpacking gives the agent's folder itself.
foreach(var BUILD_DIR STAGE ZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "VuloWriteZip.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE} --strip
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB entries RELATIVE ${STAGE} ${STAGE}/*)
list(SORT entries)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip -- ${entries}
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
