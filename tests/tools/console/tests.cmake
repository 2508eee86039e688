# The runner's console on its own, so it also runs under ThreadSanitizer.
kelvor_test(console_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp
  LIBS kelvor_console
  LABELS concurrency)

if(TARGET zkm-host)
  # The runner's lines under systemd: their priority for the journal,
  # --log-level, the device on the plug-in's lines.
  kelvor_tool_test(log_level_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_level_test.cpp
    LIBS kelvor_sim)
endif()
