# The runner end to end: kelvor-sim and zkm-host as separate processes. Only
# when the tools are built (a ThreadSanitizer build leaves them out).
if(TARGET zkm-host)
  kelvor_test(runner_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    LIBS kelvor_sim SQLite::SQLite3
    LABELS tools)
  target_compile_definitions(runner_test PRIVATE
    KELVOR_RUNNER_PATH="$<TARGET_FILE:zkm-host>"
    KELVOR_SIM_PATH="$<TARGET_FILE:kelvor-sim>"
    KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>"
    KELVOR_HOST_LIBRARY_PATH="$<TARGET_FILE:zkmhost>"
    KELVOR_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVOR_CMAKE_COMMAND="${CMAKE_COMMAND}"
    KELVOR_PLUGIN_INSTALL_DIR="${KELVOR_PLUGIN_INSTALL_DIR}"
    KELVOR_HOST_INSTALL_DIR="${KELVOR_HOST_INSTALL_DIR}")
  add_dependencies(runner_test zkm-host kelvor-sim kelvor_3)
endif()

# The metrics the runner keeps and renders, without HTTP or processes; built
# whenever the tests are, so the concurrency case also runs under
# ThreadSanitizer (and on the ARM target).
kelvor_test(metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp ${PROJECT_SOURCE_DIR}/tools/runner/metrics.cpp
    ${PROJECT_SOURCE_DIR}/tools/runner/record_format.cpp
  LIBS kelvor_sim
  LABELS concurrency)
target_include_directories(metrics_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/runner)

# zkm-host --metrics end to end, with Prometheus' own promtool and server
# (Debian's package prometheus, which scripts/test installs). A missing
# program fails the tests that need it, naming the package.
if(TARGET zkm-host)
  find_program(KELVOR_PROMETHEUS_PROGRAM prometheus)
  find_program(KELVOR_PROMTOOL_PROGRAM promtool)
  find_package(OpenSSL REQUIRED)
  kelvor_test(metrics_endpoint_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_endpoint_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
    LIBS kelvor_sim OpenSSL::SSL
    LABELS tools)
  target_compile_definitions(metrics_endpoint_test PRIVATE
    KELVOR_RUNNER_PATH="$<TARGET_FILE:zkm-host>"
    KELVOR_SIM_PATH="$<TARGET_FILE:kelvor-sim>"
    KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>"
    KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
    KELVOR_PROMTOOL_PATH="${KELVOR_PROMTOOL_PROGRAM}")
  add_dependencies(metrics_endpoint_test zkm-host kelvor-sim kelvor_3)
endif()

# The runner's own descriptors: above the devices' select() range, close-on-exec.
if(TARGET zkm-host)
  kelvor_test(runner_descriptors_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_descriptors_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    LABELS tools)
  target_compile_definitions(runner_descriptors_test PRIVATE
    KELVOR_RUNNER_PATH="$<TARGET_FILE:zkm-host>"
    KELVOR_SIM_PATH="$<TARGET_FILE:kelvor-sim>"
    KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>")
  add_dependencies(runner_descriptors_test zkm-host kelvor-sim kelvor_3)
endif()

# zkm-host --metrics facing a network: bad and odd requests, gzip, the cap on
# connections, clients that never read, a flood of idle connections.
if(TARGET zkm-host)
  find_package(ZLIB REQUIRED)
  kelvor_test(metrics_http_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_http_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
    LIBS kelvor_sim PkgConfig::JSONCPP ZLIB::ZLIB OpenSSL::SSL
    LABELS tools)
  target_compile_definitions(metrics_http_test PRIVATE
    KELVOR_RUNNER_PATH="$<TARGET_FILE:zkm-host>"
    KELVOR_SIM_PATH="$<TARGET_FILE:kelvor-sim>"
    KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>"
    KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")
  add_dependencies(metrics_http_test zkm-host kelvor-sim kelvor_3)

  # --web-config: TLS, client certificates and basic auth, with a real
  # Prometheus; the start refused for each kind of bad file.
  pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
  kelvor_test(metrics_tls_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_tls_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
    LIBS kelvor_sim PkgConfig::JSONCPP OpenSSL::SSL PkgConfig::LIBCRYPT
    LABELS tools)
  target_compile_definitions(metrics_tls_test PRIVATE
    KELVOR_RUNNER_PATH="$<TARGET_FILE:zkm-host>"
    KELVOR_SIM_PATH="$<TARGET_FILE:kelvor-sim>"
    KELVOR_PLUGIN_PATH="$<TARGET_FILE:kelvor_3>"
    KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")
  add_dependencies(metrics_tls_test zkm-host kelvor-sim kelvor_3)
endif()

# The history database (tools/runner/history_store.cpp) under its faults: a
# full disk (a small tmpfs), kill -9, damaged and foreign files, a second
# writer, the size bound; and its writer thread against many savers, which
# also runs under ThreadSanitizer. None of them needs the zkm-host program.
find_package(SQLite3 REQUIRED)
set(KELVOR_HISTORY_SOURCES ${PROJECT_SOURCE_DIR}/tools/runner/history_store.cpp
  ${PROJECT_SOURCE_DIR}/tools/runner/descriptors.cpp ${PROJECT_SOURCE_DIR}/tools/runner/files.cpp)
kelvor_test(history_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_test.cpp ${KELVOR_HISTORY_SOURCES}
  LIBS SQLite::SQLite3)
kelvor_test(history_store_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_concurrency_test.cpp ${KELVOR_HISTORY_SOURCES}
  LIBS SQLite::SQLite3
  LABELS concurrency)
# zkm-host history and history import, and decode reading in pieces.
kelvor_test(history_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_command_test.cpp ${KELVOR_HISTORY_SOURCES}
    ${PROJECT_SOURCE_DIR}/tools/runner/history_command.cpp
    ${PROJECT_SOURCE_DIR}/tools/runner/record_format.cpp
  LIBS SQLite::SQLite3)
foreach(t history_store_test history_store_concurrency_test history_command_test)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/runner
    ${PROJECT_SOURCE_DIR}/modbus)
endforeach()

# The runner's console on its own, so it also runs under ThreadSanitizer.
kelvor_test(console_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp ${PROJECT_SOURCE_DIR}/tools/runner/console.cpp
  LABELS concurrency)
target_include_directories(console_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/runner)
