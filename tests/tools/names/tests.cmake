if(TARGET zkm-host)
  # The register names file through the real processes: its refusals (as
  # decode meets them), named values on /metrics under promtool and a real
  # Prometheus, through a reload, on the device page in headless chromium,
  # and in decode and check.
  kelvor_tool_test(register_names_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/register_names_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_PROMTOOL_PATH="${KELVOR_PROMTOOL_PROGRAM}")
endif()
