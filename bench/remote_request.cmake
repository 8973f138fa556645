# A remote session's request over loopback TCP to our echoing listener,
# against a plain-socket ping-pong of the same frames; and the session's side
# alone, answered in place.
revurov_bench(remote_request revurov_engine)
target_include_directories(bench_remote_request PRIVATE ${PROJECT_SOURCE_DIR}/tests)
