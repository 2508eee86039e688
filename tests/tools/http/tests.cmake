# The metrics server's requests read and answered, basic auth checked,
# without a socket.
kelvor_test(http_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_test.cpp
  LIBS kelvor_http)

# The metrics server in process, from several loopback addresses: the first
# request's wait, each address's share of the connections, password checks
# taken in turn and never waited for by a stop.
kelvor_test(metrics_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_server_test.cpp
  LIBS kelvor_http)

if(TARGET zkm-host)
  # The metrics port's page at /, /-/healthy and /-/ready, in process, over
  # plain HTTP and behind TLS and basic auth.
  kelvor_test(metrics_pages_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_pages_test.cpp
    LIBS kelvor_http kelvor_http_get kelvor_child_process)

  # zkm-host --metrics facing a network: bad and odd requests, gzip, the cap
  # on connections, clients that never read, a flood of idle connections.
  kelvor_tool_test(metrics_http_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_http_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")

  # --web-config: TLS, client certificates and basic auth, with a real
  # Prometheus; the start refused for each kind of bad file.
  kelvor_tool_test(metrics_tls_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_tls_test.cpp
    LIBS kelvor_http_get kelvor_sim
    DEFINITIONS KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}")

  # --web-config as node_exporter reads it: docs/running.md's certificate and
  # hash-password recipes scraped by Prometheus, every key of the format
  # held to (openssl s_client), plain HTTP to the TLS port, hash-password
  # from a pipe and from a terminal.
  kelvor_tool_test(metrics_web_config_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_web_config_test.cpp
    LIBS kelvor_http_get kelvor_sim util
    DEFINITIONS
      KELVOR_PROMETHEUS_PATH="${KELVOR_PROMETHEUS_PROGRAM}"
      KELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
