# What the tool programs share (tools/common): the option reader, numbers and
# addresses, the descriptor limit, the quiet std::cout.
kelvor_test(tools_common_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_common_test.cpp
  LIBS kelvor_tools_common)
