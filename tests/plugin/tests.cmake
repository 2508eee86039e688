kelvor_test(plugin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_test.cpp LIBS kelvor_sim ${CMAKE_DL_LIBS})
target_compile_definitions(plugin_test PRIVATE KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>")
add_dependencies(plugin_test kelvor_3)

# The plug-in is a guest: it needs no library of ours, carries no search
# path, imports only the host framework contract and system symbols, and
# exports get_providers alone. Names every symbol that breaks this.
add_test(NAME plugin_symbols
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_plugin_symbols.sh $<TARGET_FILE:kelvor_3>
    ${CMAKE_CXX_COMPILER})
set_tests_properties(plugin_symbols PROPERTIES LABELS unit)

# A second host, not the runner: the host layer compiled into the test
# program itself and exported from it (-rdynamic), the plug-in loaded from a
# folder of its own, polled, unloaded and loaded again.
add_executable(second_host_test ${CMAKE_CURRENT_LIST_DIR}/second_host_test.cpp
  ${PROJECT_SOURCE_DIR}/host/zkm_host.cpp ${PROJECT_SOURCE_DIR}/host/zkm_ttime.cpp)
# The shared fixtures it uses are header only (tests/support).
target_include_directories(second_host_test PRIVATE ${PROJECT_SOURCE_DIR}/host
  ${PROJECT_SOURCE_DIR}/host/framework ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(second_host_test PRIVATE kelvor_sim PkgConfig::JSONCPP Boost::headers
  GTest::gtest_main ${CMAKE_DL_LIBS})
set_target_properties(second_host_test PROPERTIES ENABLE_EXPORTS ON)
target_compile_definitions(second_host_test PRIVATE KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>")
add_dependencies(second_host_test kelvor_3)
gtest_discover_tests(second_host_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
