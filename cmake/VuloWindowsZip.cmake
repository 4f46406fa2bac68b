# The Windows ZIP that a shop unpacks: the install rules of the agent and its
# runtime folders (beside their targets), this README, and the target
#   cmake --build <build> --target package-zip
# which installs into a fresh folder and zips it as
# <build>/vulo-deviceagent-<version>-windows-x64.zip. The folder is what the
# service installer takes as its source, less the service host, which is not
# ours and which the README asks for.
set(VULO_ZIP_NAME vulo-deviceagent-${PROJECT_VERSION}-windows-x64)
set(VULO_ZIP ${CMAKE_BINARY_DIR}/${VULO_ZIP_NAME}.zip)

configure_file(${PROJECT_SOURCE_DIR}/tools/windows/zip-readme.txt.in ${CMAKE_BINARY_DIR}/zip/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/zip/README.txt DESTINATION .)

add_custom_target(package-zip
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSTAGE=${CMAKE_BINARY_DIR}/zip/${VULO_ZIP_NAME}
          -DZIP=${VULO_ZIP} -P ${PROJECT_SOURCE_DIR}/cmake/VuloWriteZip.cmake
  COMMENT "Writing ${VULO_ZIP}"
  VERBATIM)
add_dependencies(package-zip vulo-deviceagent)
