if(TARGET zkm-host)
  # zkm-host check against the simulator's faults and silent peers: its
  # first line, exit status and JSON as a monitoring system reads them, its
  # causes, --values, the examples of docs/commissioning.md, its command line.
  kelvor_tool_test(check_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp
    LIBS kelvor_sim PkgConfig::JSONCPP
    DEFINITIONS KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
