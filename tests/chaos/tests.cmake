# The chaos run (bench/chaos.py) in short: the runner as its service runs it,
# polling four simulated devices through faults from a fixed seed, checked by
# an oracle that reads only its outside; then the oracle is handed the same
# run with each planted fault and must name the promise each one breaks.
# Only when the tools are built, as they are what it runs, and not under the
# sanitizers: the oracle holds the runner to the pace of the build that ships
# (its watchdog pings, its stop within the grace).
if(TARGET zkm-host AND NOT KELVOR_SANITIZE)
  add_test(NAME chaos_short
    COMMAND python3 ${PROJECT_SOURCE_DIR}/bench/chaos.py ${CMAKE_BINARY_DIR}
      --calls 300 --seed 1 --devices 4 --interval 0.5 --scale 0.5 --check-plants)
  set_tests_properties(chaos_short PROPERTIES LABELS tools TIMEOUT 900 RUN_SERIAL ON)
endif()
