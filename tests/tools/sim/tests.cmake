# The simulator through a plain libmodbus client and raw sockets: its
# pattern, its faults, its lifetime. In process and without zkm-host, so it
# runs in every build that runs the suite, the ARM target's too.
kelvor_test(simulator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/simulator_test.cpp
  LIBS kelvor_sim)
