kelvor_test(plugin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_test.cpp LIBS kelvor_sim ${CMAKE_DL_LIBS})
target_compile_definitions(plugin_test PRIVATE KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>")
add_dependencies(plugin_test kelvor_3)

# get_providers is the library's one exported entry point of its own, unmangled.
add_test(NAME plugin_exports_only_get_providers
  COMMAND sh -c "nm -D --defined-only '$<TARGET_FILE:kelvor_3>' | awk '$2 == \"T\" { print $3 }' | tr '\\n' ' ' | grep -qx 'get_providers '")
set_tests_properties(plugin_exports_only_get_providers PROPERTIES LABELS unit)
