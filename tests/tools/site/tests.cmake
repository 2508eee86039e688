# Where each device's calls fall in the interval (zkm-host --spread).
kelvor_test(polling_schedule_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/polling_schedule_test.cpp
  LIBS kelvor_site)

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
  # Each device's state: the lines when it goes down and comes up, the cause
  # a diagnosis finds, a device left out through reloads, the state series
  # scraped by a real Prometheus.
  kelvor_tool_test(device_state_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_state_test.cpp
    LIBS kelvor_site kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")
endif()
