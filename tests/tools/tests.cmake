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

# The simulator through a plain libmodbus client and raw sockets: its
# pattern, its faults, its lifetime. In process and without zkm-host, so it
# runs in every build that runs the suite, the ARM target's too.
kelvor_test(simulator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/simulator_test.cpp
  LIBS kelvor_sim)

# The metrics the runner keeps and renders, without HTTP or processes; built
# whenever the tests are, so the concurrency case also runs under
# ThreadSanitizer (and on the ARM target).
kelvor_test(metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
  LIBS zkm_runner kelvor_sim
  LABELS concurrency)

# The metrics server's requests read and answered, basic auth checked,
# without a socket.
kelvor_test(http_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_test.cpp
  LIBS kelvor_http)
# The metrics server in process, from several loopback addresses: the first
# request's wait, each address's share of the connections, password checks
# taken in turn and never waited for by a stop.
kelvor_test(metrics_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_server_test.cpp
  LIBS kelvor_http)

if(TARGET zkm-host)
  # The runner end to end.
  kelvor_tool_test(runner_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp
    LIBS zkm_runner kelvor_sim
    DEFINITIONS
      KELVOR_HOST_LIBRARY_PATH="$<TARGET_FILE:zkmhost>"
      KELVOR_BUILD_DIR="${CMAKE_BINARY_DIR}"
      KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KELVOR_CMAKE_COMMAND="${CMAKE_COMMAND}"
      KELVOR_PLUGIN_INSTALL_DIR="${KELVOR_PLUGIN_INSTALL_DIR}"
      KELVOR_HOST_INSTALL_DIR="${KELVOR_HOST_INSTALL_DIR}")

  # zkm-host check against the simulator's faults and silent peers: its
  # first line, exit status and JSON as a monitoring system reads them, its
  # causes, --values, the examples of docs/commissioning.md, its command line.
  kelvor_tool_test(check_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp
    LIBS kelvor_sim PkgConfig::JSONCPP
    DEFINITIONS KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  # The runner's lines under systemd: their priority for the journal,
  # --log-level, the device on the plug-in's lines.
  kelvor_tool_test(log_level_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_level_test.cpp
    LIBS kelvor_sim)

  # --version and --help of zkm-host, its commands and kelvor-sim.
  kelvor_tool_test(help_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/help_test.cpp
    LIBS kelvor_sim
    DEFINITIONS KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  # The runner's files under faults: a record file on a disk that fills up
  # (a small tmpfs: needs root), standard output closed or full, relative
  # paths read again by a reload.
  kelvor_tool_test(runner_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_files_test.cpp
    LIBS zkm_runner kelvor_sim)

  # The runner's own descriptors: above the devices' select() range,
  # close-on-exec.
  kelvor_tool_test(runner_descriptors_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_descriptors_test.cpp
    LIBS kelvor_sim)

  # zkm-host --metrics end to end, with Prometheus' own promtool and server
  # (Debian's package prometheus, which scripts/test installs). A missing
  # program fails the tests that need it, naming the package.
  find_program(KELVOR_PROMETHEUS_PROGRAM prometheus)
  find_program(KELVOR_PROMTOOL_PROGRAM promtool)
  # The tests' HTTP(S) client, built once for the three metrics tests.
  add_library(kelvor_http_get STATIC ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp)
  target_include_directories(kelvor_http_get PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kelvor_http_get PUBLIC zkm_runner)

  # What zkm-host tells a service manager through NOTIFY_SOCKET, the watchdog
  # pings included.
  kelvor_tool_test(service_notify_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_notify_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_PROMTOOL_PATH="${KELVOR_PROMTOOL_PROGRAM}")

  kelvor_tool_test(metrics_endpoint_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_endpoint_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_PROMTOOL_PATH="${KELVOR_PROMTOOL_PROGRAM}"
      KELVOR_VERSION="${PROJECT_VERSION}")

  # --metrics-registers and a device's "metrics_registers": whose register
  # series the page carries, through a reload; promtool checks a page
  # without them.
  kelvor_tool_test(metrics_registers_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_registers_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_PROMTOOL_PATH="${KELVOR_PROMTOOL_PROGRAM}")

  # The metrics port's page at /, /-/healthy and /-/ready, in process, over
  # plain HTTP and behind TLS and basic auth.
  kelvor_test(metrics_pages_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_pages_test.cpp
    LIBS kelvor_http_get kelvor_child_process)

  # The runner's status pages: in process over a registry of known devices
  # (routes, JSON, policy, TLS and basic auth), and end to end in Debian's
  # chromium, headless (skipped where it is not installed: scripts/deps
  # chromium), with what a page of 1,000 devices costs beside 3.
  kelvor_tool_test(status_page_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_page_test.cpp
    LIBS kelvor_http_get kelvor_sim kelvor_status
    DEFINITIONS
      KELVOR_BUILD_DIR="${CMAKE_BINARY_DIR}"
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")

  # zkm-host --metrics facing a network: bad and odd requests, gzip, the cap
  # on connections, clients that never read, a flood of idle connections.
  kelvor_tool_test(metrics_http_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_http_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")

  # --web-config: TLS, client certificates and basic auth, with a real
  # Prometheus; the start refused for each kind of bad file.
  kelvor_tool_test(metrics_tls_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_tls_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")

  # --web-config as node_exporter reads it: docs/running.md's certificate and
  # hash-password recipes scraped by Prometheus, every key of the format
  # held to (openssl s_client), plain HTTP to the TLS port, hash-password
  # from a pipe and from a terminal.
  kelvor_tool_test(metrics_web_config_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_web_config_test.cpp
    LIBS kelvor_http_get kelvor_sim util
    DEFINITIONS
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The history database (tools/history/history_store.cpp) under its faults: a
# full disk (a small tmpfs), kill -9, damaged and foreign files, a second
# writer, the size bound; and its writer thread against many savers, which
# also runs under ThreadSanitizer. None of them needs the zkm-host program.
kelvor_test(history_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_test.cpp
  LIBS zkm_runner)
# Damage on disk: checksums, damage found before or by a write, a WAL frame.
kelvor_test(history_damage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_damage_test.cpp
  LIBS zkm_runner)
# The file deleted, moved or replaced under a run; a folder without the WAL.
kelvor_test(history_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_path_test.cpp
  LIBS zkm_runner)
kelvor_test(history_store_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_concurrency_test.cpp
  LIBS zkm_runner
  LABELS concurrency)
# zkm-host history and history import, and decode reading in pieces.
kelvor_test(history_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_command_test.cpp
  LIBS zkm_runner)
if(TARGET zkm-host)
  # Restarts of zkm-host on one history: the copy each restore saves is
  # marked with the entry it came from, and zkm-host history shows it.
  kelvor_tool_test(history_restore_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_restore_test.cpp
    LIBS kelvor_sim)
endif()

# The runner's console on its own, so it also runs under ThreadSanitizer.
kelvor_test(console_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp
  LIBS kelvor_console
  LABELS concurrency)

# What the tool programs share (tools/common): the option reader, numbers and
# addresses, the descriptor limit, the quiet std::cout.
kelvor_test(tools_common_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_common_test.cpp
  LIBS kelvor_tools_common)

# Where each device's calls fall in the interval (zkm-host --spread).
kelvor_test(polling_schedule_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/polling_schedule_test.cpp
  LIBS zkm_runner)

# What a reload does to the devices of a run, decided without processes.
kelvor_test(site_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/site_test.cpp
  LIBS kelvor_site)

# Why a device is down, asked of the in-process simulator with its faults and
# of a peer that never accepts; when a diagnosis is due.
kelvor_test(diagnosis_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnosis_test.cpp
  LIBS kelvor_site kelvor_sim)

if(TARGET zkm-host)
  # A device stuck in its round holds up neither a reload nor the end of
  # the run.
  kelvor_tool_test(stuck_device_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stuck_device_test.cpp
    LIBS zkm_runner kelvor_sim)

  # Each device's state: the lines when it goes down and comes up, the cause
  # a diagnosis finds, a device left out through reloads, the state series
  # scraped by a real Prometheus.
  kelvor_tool_test(device_state_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_state_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")
endif()
