# The chaos run (bench/chaos.py) in short: the runner as its service runs it,
# polling four simulated devices through faults from a fixed seed, checked by
# an oracle that reads only its outside. Then the same run once per planted
# fault, each handed to the oracle alone, which must name the promise it
# breaks. Only when the tools are built, as they are what it runs.
if(TARGET zkm-host)
  set(chaos_short --calls 300 --seed 1 --devices 4 --interval 0.5 --scale 0.5)
  add_test(NAME chaos_short
    COMMAND python3 ${PROJECT_SOURCE_DIR}/bench/chaos.py ${CMAKE_BINARY_DIR} ${chaos_short})
  set_tests_properties(chaos_short PROPERTIES LABELS tools TIMEOUT 900 RUN_SERIAL ON)
  foreach(plant record-byte lost-uncounted down-line watchdog-gap)
    add_test(NAME chaos_planted_${plant}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/expect_caught.sh ${plant}
        python3 ${PROJECT_SOURCE_DIR}/bench/chaos.py ${CMAKE_BINARY_DIR} ${chaos_short}
          --plant ${plant})
    set_tests_properties(chaos_planted_${plant} PROPERTIES LABELS tools TIMEOUT 900 RUN_SERIAL ON)
  endforeach()
endif()
