# kelvor_tool_test(<name> SOURCES <files...> [LIBS <libs...>] [DEFINITIONS <defs...>]):
# a test that runs zkm-host and kelvor-sim as processes of its own, with the
# paths of both programs and of the plug-in, built before it. Labelled
# "tools"; only when the tools are built (a ThreadSanitizer build leaves them
# out).
function(kelvor_tool_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  kelvor_test(${name}
    SOURCES ${T_SOURCES}
    LIBS kelvor_child_process ${T_LIBS}
    LABELS tools)
  target_compile_definitions(${name} PRIVATE
    KELVOR_RUNNER_PATH="$<TARGET_FILE:zkm-host>"
    KELVOR_SIM_PATH="$<TARGET_FILE:kelvor-sim>"
    KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>"
    ${T_DEFINITIONS})
  add_dependencies(${name} zkm-host kelvor-sim kelvor_3)
endfunction()

# Programs the metrics tests run, found once for every room: Prometheus'
# own promtool and server (Debian's package prometheus, which scripts/test
# installs). A missing program fails the tests that need it, naming the
# package.
find_program(KELVOR_PROMETHEUS_PROGRAM prometheus)
find_program(KELVOR_PROMTOOL_PROGRAM promtool)

# The tests' HTTP(S) client, built once for every test that scrapes zkm-host.
# It takes Asio and OpenSSL as the metrics server builds them (in a cross
# build, OpenSSL's configuration header is in the target's multiarch folder).
if(TARGET zkm-host)
  add_library(kelvor_http_get STATIC ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp)
  target_include_directories(kelvor_http_get PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(kelvor_http_get PUBLIC kelvor_http OpenSSL::SSL OpenSSL::Crypto)
endif()

# One room a folder of tools/, holding the tests of what that folder builds;
# the fixtures the rooms share stay here.
file(GLOB tool_test_rooms ${CMAKE_CURRENT_LIST_DIR}/*/tests.cmake)
foreach(room ${tool_test_rooms})
  include(${room})
endforeach()
