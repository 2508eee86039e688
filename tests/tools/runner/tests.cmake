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
    LIBS kelvor_history kelvor_sim)

  # The runner's own descriptors: above the devices' select() range,
  # close-on-exec.
  kelvor_tool_test(runner_descriptors_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_descriptors_test.cpp
    LIBS kelvor_sim)

  # What zkm-host tells a service manager through NOTIFY_SOCKET, the watchdog
  # pings included.
  kelvor_tool_test(service_notify_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_notify_test.cpp
    LIBS zkm_runner kelvor_http_get kelvor_sim
    DEFINITIONS
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_PROMTOOL_PATH="${KELVOR_PROMTOOL_PROGRAM}")

  # A device stuck in its round holds up neither a reload nor the end of
  # the run.
  kelvor_tool_test(stuck_device_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stuck_device_test.cpp
    LIBS kelvor_history kelvor_sim)
endif()
