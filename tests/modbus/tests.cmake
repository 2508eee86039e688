kelvor_test(register_map_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/register_map_test.cpp)
kelvor_test(polling_round_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/polling_round_test.cpp
  LIBS kelvor_sim)
kelvor_test(polling_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/polling_concurrency_test.cpp
  LIBS kelvor_sim LABELS concurrency)
