# Round completion, threshold maps, analog reports, and what the host asks of
# a device between rounds.
kelvor_test(round_done_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/round_done_test.cpp
  # Probes the evaluation lock from a second thread.
  LABELS concurrency)
kelvor_test(threshold_map_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threshold_map_test.cpp)
kelvor_test(analog_report_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/analog_report_test.cpp)
kelvor_test(host_queries_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_queries_test.cpp)
kelvor_test(host_input_fuzz_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_input_fuzz_test.cpp)
# Host hooks that call back into the device on the same thread, and from
# another thread while a round is in progress.
kelvor_test(reentrant_hooks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reentrant_hooks_test.cpp
  LIBS kelvor_sim
  LABELS concurrency)
