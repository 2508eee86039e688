# Debian packages of the two install components, made by CPack's DEB
# generator (scripts/package configures, builds and runs it):
#
#   kelvor3-plugin  component plugin: kelvor_3.so alone in the plug-in folder,
#                   an example signal file with its documentation
#   kelvor3-tools   component tools: zkm-host and our host layer beside it,
#                   kelvor-sim, the example sites, the documents of docs/;
#                   needs kelvor3-plugin of the same version
#
# Each carries the copyright file and the changelog in /usr/share/doc/PACKAGE,
# as Debian expects, and its binaries stripped.

set(kelvor_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")

# The Maintainer field: whoever signed the top changelog entry.
file(STRINGS "${kelvor_changelog}" kelvor_changelog_trailers REGEX "^ -- ")
list(GET kelvor_changelog_trailers 0 kelvor_changelog_trailer)
if(NOT kelvor_changelog_trailer MATCHES "^ -- ([^<]+ <[^>]+>)  ")
  message(FATAL_ERROR "packaging/changelog: the top entry's last line should read "
                      "' -- NAME <EMAIL>  DATE', not '${kelvor_changelog_trailer}'")
endif()
set(KELVOR_PACKAGE_MAINTAINER "${CMAKE_MATCH_1}")

# Debian keeps a native package's changelog compressed, with no name or time
# stamp in the gzip header so that rebuilds are identical.
set(kelvor_changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz")
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/packaging")
execute_process(COMMAND gzip -9nc "${kelvor_changelog}"
  OUTPUT_FILE "${kelvor_changelog_gz}" RESULT_VARIABLE kelvor_gzip_status)
if(NOT kelvor_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip -9nc ${kelvor_changelog} failed: ${kelvor_gzip_status}")
endif()

set(kelvor_components plugin)
if(KELVOR_BUILD_TOOLS)
  list(APPEND kelvor_components tools)
endif()
foreach(component IN LISTS kelvor_components)
  string(TOUPPER "${component}" COMPONENT)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${kelvor_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KELVOR_${COMPONENT}_PACKAGE}"
    COMPONENT ${component})
endforeach()

# --- zkm-host as a service -----------------------------------------------------
# kelvor3-tools carries a templated systemd unit, zkm-host@NAME running the
# site in /etc/kelvor_3/NAME (packaging/service/README, installed as
# share/doc/kelvor3-tools/README.service), with an example of
# its per-site options, and Prometheus alerting rules for what the runner
# serves, with their promtool test.
#
# The unit goes to lib/systemd/system under the prefix, /usr/lib/systemd/system
# in the package, where lintian wants units; not under LIB, which is the
# multiarch folder in a package build. It names /usr/bin/zkm-host: it is
# written for the package's layout, not for another prefix.
#
# The package enables and starts nothing: CPack's DEB generator writes no
# maintainer scripts unless it is given some (CPACK_DEBIAN_*_PACKAGE_CONTROL_EXTRA,
# which we do not set), so nothing calls deb-systemd-helper or systemctl; and a
# template with no DefaultInstance= cannot be enabled without naming a site.
# ExecReload= runs /bin/kill, which procps provides.
if(KELVOR_BUILD_TOOLS)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/zkm-host@.service"
    DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/service/zkm-host.env"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kelvor_3/examples/service" COMPONENT tools)
  # The note on running a site as a service, with the package's documents
  # (lintian wants documentation there).
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/service/README"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KELVOR_TOOLS_PACKAGE}" RENAME README.service
    COMPONENT tools)
  # The documents of docs/ beside it, uncompressed: the alerting rules'
  # runbook_url names file:///usr/share/doc/kelvor3-tools/runbooks.md, and
  # the documents link to each other by their names in that folder.
  file(GLOB kelvor_documents CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
  install(FILES ${kelvor_documents}
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KELVOR_TOOLS_PACKAGE}" COMPONENT tools)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/kelvor_3.rules.yml"
                "${PROJECT_SOURCE_DIR}/packaging/kelvor_3.rules.test.yml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kelvor_3/prometheus" COMPONENT tools)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/alertmanager.yml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kelvor_3/examples/alertmanager" COMPONENT tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS procps)
endif()

# --- manual pages -------------------------------------------------------------
# Of the programs of kelvor3-tools, made by help2man from their --help, run
# under the cross toolchain's emulator when they are built for another
# processor; the help's closing sections (Signals:, Files:, Exit status:,
# See also:) become sections of the page (cmake/manpage.sh). Dated by the top
# changelog entry, so a rebuild is identical.
option(KELVOR_MANPAGES "Make and install manual pages of zkm-host and kelvor-sim (help2man)" OFF)
if(KELVOR_MANPAGES AND KELVOR_BUILD_TOOLS)
  find_program(KELVOR_HELP2MAN help2man)
  if(NOT KELVOR_HELP2MAN)
    message(FATAL_ERROR "KELVOR_MANPAGES is on but help2man is not installed (apt-get install help2man)")
  endif()
  string(REGEX REPLACE "^ -- [^<]+ <[^>]+>  " "" kelvor_changelog_date "${kelvor_changelog_trailer}")
  execute_process(COMMAND date -d "${kelvor_changelog_date}" +%s
    OUTPUT_VARIABLE kelvor_release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kelvor_date_status)
  if(NOT kelvor_date_status EQUAL 0)
    message(FATAL_ERROR "packaging/changelog: '${kelvor_changelog_date}' is not a date")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " kelvor_emulator)

  set(kelvor_man_dir "${CMAKE_CURRENT_BINARY_DIR}/man")
  set(kelvor_zkm-host_summary "run the kelvor_3 device plug-in as a monitoring host does")
  set(kelvor_kelvor-sim_summary "Modbus TCP simulator of kelvor equipment")
  set(kelvor_manpages)
  foreach(program zkm-host kelvor-sim)
    # help2man names the page after the program it runs: a script of the
    # program's name, which runs it.
    set(run "${kelvor_man_dir}/run/${program}")
    file(GENERATE OUTPUT "${run}"
      CONTENT "#!/bin/sh\nexec ${kelvor_emulator} \"$<TARGET_FILE:${program}>\" \"$@\"\n")
    set(page "${kelvor_man_dir}/${program}.1")
    add_custom_command(OUTPUT "${page}.gz"
      COMMAND chmod +x "${run}"
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${kelvor_release_epoch}
              sh "${PROJECT_SOURCE_DIR}/cmake/manpage.sh" "${KELVOR_HELP2MAN}" "${run}" "${page}"
              --no-info --section=1 --name=${kelvor_${program}_summary}
              --version-string=${PROJECT_VERSION} --source=kelvor3
              "--manual=kelvor_3 field tools"
      COMMAND gzip -9nf "${page}"
      DEPENDS ${program} "${run}" "${PROJECT_SOURCE_DIR}/cmake/manpage.sh"
              "${PROJECT_SOURCE_DIR}/cmake/help_sections.awk"
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND kelvor_manpages "${page}.gz")
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${kelvor_manpages})
  install(FILES ${kelvor_manpages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
endif()

# --- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvor3)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KELVOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kelvor_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvor3)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(KELVOR_DEB_ARCH)
  # Cross build (cmake/toolchain-*.cmake): the target's architecture, not the
  # build machine's, which is what CPack would ask dpkg for.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${KELVOR_DEB_ARCH}")
endif()

# Installed stripped, with the toolchain's strip (the target's binutils).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${KELVOR_PLUGIN_PACKAGE})
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION [=[kelvor equipment driver (Modbus TCP) for the zkm monitoring host
kelvor_3.so is a device-driver plug-in for supervision units that run the zkm
host monitoring framework. The host loads it from its plug-in folder and
creates one kelvor_3 device for each piece of kelvor equipment of the site.
At every polling call a device reads the equipment's holding registers 836 to
1619 over Modbus TCP and publishes them to the host as one 1579-byte record.

The plug-in binds to the framework symbols of the host process that loads it;
it runs in a site folder whose ini/ folder holds its signal file. An example
signal file is in /usr/share/doc/kelvor3-plugin/examples.]=])

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KELVOR_TOOLS_PACKAGE})
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [=[runner, equipment simulator and example sites for kelvor3-plugin
Field tools to put the kelvor_3 device plug-in to work without a monitoring
host, or without equipment:

  zkm-host    loads the installed plug-in as a host does, with a host
              framework layer of its own, polls real or simulated kelvor
              equipment and shows, keeps or decodes the records it publishes;
  kelvor-sim  a Modbus TCP server that serves the kelvor registers with a
              known pattern of values, and can inject faults;
  examples    site configurations with their signal files, in
              /usr/share/kelvor_3/examples;
  service     a systemd unit, zkm-host@SITE, that runs the site in
              /etc/kelvor_3/SITE (not enabled), and Prometheus alerting
              rules for the metrics zkm-host serves.

zkm-host finds the installed plug-in and its own host layer with no setting.]=])

# The packages' dependencies on the target's libraries are only known once
# the binaries are built: scripts/package finds them with dpkg-shlibdeps in
# the target's own packages and writes them to this file, which cpack reads.
set(CPACK_KELVOR_DEPENDS_FILE "${CMAKE_BINARY_DIR}/package-depends.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" [=[
if(NOT EXISTS "${CPACK_KELVOR_DEPENDS_FILE}")
  message(FATAL_ERROR "${CPACK_KELVOR_DEPENDS_FILE} is missing: scripts/package writes "
                      "the packages' library dependencies there before it runs cpack")
endif()
include("${CPACK_KELVOR_DEPENDS_FILE}")
]=])

include(CPack)
