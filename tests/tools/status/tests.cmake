if(TARGET zkm-host)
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
endif()
