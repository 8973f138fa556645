# RecordGetBatch of 10^5 cached records of 1 KiB through the remote engine
# and loopback TCP, the test command handler answering "cache is valid",
# against the same batch read with nothing cached.
revurov_bench(cached_batch_read revurov_server revurov_engine)
target_include_directories(bench_cached_batch_read PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_cached_batch_read PRIVATE revurov_test_command_handler)
