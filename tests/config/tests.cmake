kelvor_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
# Probes the device lock from a second thread.
kelvor_test(settings_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_lock_test.cpp
  LABELS concurrency)
