# What kelvor3-tools ships besides its programs: the service unit, the
# Prometheus alerting rules and the manual pages.

# The unit as the tools component installs it: systemd-analyze verify, and an
# exposure level of at most 2.0 from systemd-analyze security. Only when the
# tools are built, as they are what it installs.
if(TARGET zkm-host)
  add_test(NAME service_unit
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_service_unit.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} 2.0)
  set_tests_properties(service_unit PROPERTIES LABELS unit)
endif()

# The manual pages as the package build makes them from the programs' help
# (cmake/manpage.sh): the sections of zkm-host's. Skipped without help2man.
if(TARGET zkm-host)
  add_test(NAME manpages
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_manpage.sh $<TARGET_FILE:zkm-host>
      $<TARGET_FILE:kelvor-sim> ${CMAKE_CURRENT_BINARY_DIR}/manpages)
  set_tests_properties(manpages PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
endif()

# promtool check rules and promtool test rules.
add_test(NAME alert_rules
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_alert_rules.sh
    ${PROJECT_SOURCE_DIR}/packaging/kelvor_3.rules.yml
    ${PROJECT_SOURCE_DIR}/packaging/kelvor_3.rules.test.yml)
set_tests_properties(alert_rules PROPERTIES LABELS unit)

# Every alert's runbook_url names its section of docs/runbooks.md, as the
# package installs it.
add_test(NAME alert_rules_runbooks
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_runbooks.sh
    ${PROJECT_SOURCE_DIR}/packaging/kelvor_3.rules.yml
    ${PROJECT_SOURCE_DIR}/docs/runbooks.md)
set_tests_properties(alert_rules_runbooks PROPERTIES LABELS unit)

# amtool check-config on the example Alertmanager configuration.
add_test(NAME alertmanager_config
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_alertmanager_config.sh
    ${PROJECT_SOURCE_DIR}/packaging/alertmanager.yml)
set_tests_properties(alertmanager_config PROPERTIES LABELS unit)
