# The metrics the runner keeps and renders, without HTTP or processes; built
# whenever the tests are, so the concurrency case also runs under
# ThreadSanitizer (and on the ARM target).
kelvor_test(metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
  LIBS kelvor_metrics kelvor_sim
  LABELS concurrency)

if(TARGET zkm-host)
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
endif()
