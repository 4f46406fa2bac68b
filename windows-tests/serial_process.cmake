# The serial scale port, the Typst compile-host launcher, the entry's
# Windows bindings, the console's Ctrl+C and the mDNS responder, each as a
# program of its own. Included by CMakeLists.txt, whose targets it uses.

vulo_win_library(vulo_win_scale
                 SOURCES ${VULO_AGENT_SRC}/scale/serial_port.cpp ${VULO_AGENT_SRC}/scale/serial_reader.cpp
                         ${VULO_AGENT_SRC}/scale/serial_port-win32.cpp
                 LIBS vulo_win_base vulo_win_ids vulo_win_config)
vulo_wine_test(serial_port_win32_test SOURCES serial_port_test.cpp LIBS vulo_win_scale)

vulo_win_library(vulo_win_typst_host
                 SOURCES ${VULO_INKLOOM_SRC}/typst/host_process-win32.cpp ${VULO_INKLOOM_SRC}/typst/runtime-win32.cpp
                         ${VULO_INKLOOM_SRC}/typst/protocol.cpp ${VULO_INKLOOM_SRC}/typst/world.cpp
                         boost_json.cpp
                 LIBS vulo_win_base)
# The child process the launcher tests start: a compile host on its pipes,
# a stand-in for PowerShell, a reporter of its own path (test_child.cpp
# says what each argument makes it do).
add_executable(vulo_test_child test_child.cpp)
target_link_libraries(vulo_test_child PRIVATE vulo_win_entry vulo_win_typst_host)
target_link_options(vulo_test_child PRIVATE -municode)

vulo_wine_test(typst_host_win32_test SOURCES typst_host_test.cpp LIBS vulo_win_typst_host)
add_dependencies(typst_host_win32_test vulo_test_child)

# The installation script embedded as the entry's build embeds it, byte for
# byte, so the launch carries the very text the agent hands PowerShell.
include(${VULO_ROOT}/cmake/VuloInstallScript.cmake)
vulo_embed_install_script(${VULO_ROOT}/installer/install-service.ps1 ${CMAKE_CURRENT_BINARY_DIR}/install_script.cpp)

vulo_win_library(vulo_win_entry
                 SOURCES ${VULO_AGENT_SRC}/entry/installer_process.cpp
                         ${VULO_AGENT_SRC}/entry/installer_process-win32.cpp ${VULO_AGENT_SRC}/entry/system-win32.cpp
                         ${CMAKE_CURRENT_BINARY_DIR}/install_script.cpp
                 LIBS vulo_win_base user32)
vulo_wine_test(entry_win32_test SOURCES entry_test.cpp LIBS vulo_win_entry)
add_dependencies(entry_win32_test vulo_test_child)

vulo_win_library(vulo_win_runtime
                 SOURCES ${VULO_AGENT_SRC}/runtime/runtime.cpp ${VULO_AGENT_SRC}/runtime/blocking_pool.cpp
                         ${VULO_AGENT_SRC}/runtime/ctrl_c-win32.cpp ${VULO_AGENT_SRC}/runtime/usable_cpus-win32.cpp
                 LIBS vulo_win_base ws2_32 mswsock)
vulo_wine_test(ctrl_c_win32_test SOURCES ctrl_c_test.cpp LIBS vulo_win_runtime CONSOLE)

vulo_win_library(vulo_win_mdns
                 SOURCES ${VULO_AGENT_SRC}/mdns/mdns.cpp ${VULO_AGENT_SRC}/mdns/service_record.cpp
                         ${VULO_AGENT_SRC}/mdns/responder-win32.cpp
                 LIBS vulo_win_base vulo_win_log vulo_win_transport)
vulo_wine_test(mdns_win32_test SOURCES mdns_test.cpp LIBS vulo_win_mdns)
