# The site bench's search for the largest N (bench/largest_n.cpp), on sites
# that answer each run from a table.
if(KELVOR_BUILD_BENCH)
  kelvor_test(largest_n_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/largest_n_test.cpp
    LIBS kelvor_largest_n)
endif()
