# The tests that run the router's code on several threads at once: the task core and its
# channels, the production runtime, the transports over loopback sockets, whole router processes
# and the loopback testnets. A ThreadSanitizer build (-DKORVALEN_TSAN=ON) builds only these
# (target threaded_tests) and runs them (.ci/run):
#
#   ctest --test-dir build-tsan -R "$(cat build-tsan/threaded_tests.regex)"
#
# The simulated runtime runs every task on one thread; its tests are left out.

# Tests registered with korvalen_test: the test's name is its program's.
set(KORVALEN_THREADED_UNIT_TESTS
  task_core_test
  log_capture_test
  log_subscriber_test
  metrics_recorder_test
  subsystem_handle_test
  profile_concurrency_test
  profile_writer_preferring_mutex_test
  runtime_socket_test
  runtime_task_test
  runtime_metrics_test
  reseeder_test
  router_runtime_test
  cli_run_loop_test
  cli_storage_router_storage_test
  cli_program_test
  cli_program_files_test
  cli_port_mapper_upnp_test
  ntcp2_real_runtime_test
  ntcp2_message_buffers_test
  ntcp2_protections_test
  ntcp2_flood_replay
  transport_manager_over_ntcp2_test
  ssu2_loopback_test
  ssu2_packet_buffers_test
  ssu2_exchange_loopback_test
  ssu2_socket_loopback_test
  ssu2_manager_test
  netdb_acceptance_test
  cli_ui_web_loopback_test
  i2cp_loopback_test
  i2cp_socket_test)

# Tests that start programs of their own: the test's name, then the programs it runs.
set(KORVALEN_THREADED_PROCESS_TESTS
  "ssu2_three_process_exchange:ssu2_exchange_peer"
  "tunnel_transit_process_check:korvalen"
  "netdb_testnet_floodfill:korvalen,netdb_floodfill_peer"
  "harness_ports_test:korvalen"
  "cli_port_mapper_process_nat-pmp:korvalen"
  "cli_port_mapper_process_upnp:korvalen"
  "cli_port_mapper_process_upnp-hangs:korvalen"
  "tunnel_pool_testnet_short:korvalen"
  "cli_ui_web_python_check:web_console_fixture")

if(KORVALEN_TSAN AND KORVALEN_TESTS)
  add_custom_target(threaded_tests)
  set(names "")
  foreach(test ${KORVALEN_THREADED_UNIT_TESTS})
    if(NOT TARGET ${test})
      message(FATAL_ERROR "threaded test ${test} is not a target; update cmake/threaded_tests.cmake")
    endif()
    add_dependencies(threaded_tests ${test})
    list(APPEND names ${test})
  endforeach()
  foreach(entry ${KORVALEN_THREADED_PROCESS_TESTS})
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 test)
    list(GET parts 1 programs)
    string(REPLACE "," ";" programs ${programs})
    foreach(program ${programs})
      if(NOT TARGET ${program})
        message(FATAL_ERROR "program ${program} of ${test} is not a target; update cmake/threaded_tests.cmake")
      endif()
      add_dependencies(threaded_tests ${program})
    endforeach()
    list(APPEND names ${test})
  endforeach()
  string(JOIN "|" regex ${names})
  # A sharded test runs as <name>/0, <name>/1, ... (korvalen_test SHARDS). CTest's regular
  # expressions allow only a few groups, so the suffix is matched once for all.
  file(WRITE ${CMAKE_BINARY_DIR}/threaded_tests.regex "^(${regex})(/[0-9]+)?$")
endif()
