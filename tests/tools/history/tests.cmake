# The history database (tools/history/history_store.cpp) under its faults: a
# full disk (a small tmpfs), kill -9, damaged and foreign files, a second
# writer, the size bound; and its writer thread against many savers, which
# also runs under ThreadSanitizer. None of them needs the zkm-host program.
kelvor_test(history_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_test.cpp
  LIBS kelvor_history)

# Damage on disk: checksums, damage found before or by a write, a WAL frame.
kelvor_test(history_damage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_damage_test.cpp
  LIBS kelvor_history)

# The file deleted, moved or replaced under a run; a folder without the WAL.
kelvor_test(history_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_path_test.cpp
  LIBS kelvor_history)

kelvor_test(history_store_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_concurrency_test.cpp
  LIBS kelvor_history
  LABELS concurrency)

# zkm-host history and history import, and decode reading in pieces.
kelvor_test(history_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_command_test.cpp
  LIBS zkm_runner)

if(TARGET zkm-host)
  # Restarts of zkm-host on one history: the copy each restore saves is
  # marked with the entry it came from, and zkm-host history shows it.
  kelvor_tool_test(history_restore_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_restore_test.cpp
    LIBS kelvor_sim)
endif()
