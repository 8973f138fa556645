# 10^4 keys queued and read back with GotoQueuedKeys by the library's index
# dataset over loopback TCP to the test command handler serving a real
# server engine on table files, against 10^4 single FindKey calls with the
# same keys on the same dataset.
revurov_bench(queued_keys revurov_client revurov_server revurov_engine)
target_include_directories(bench_queued_keys PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_queued_keys PRIVATE revurov_test_in_process_server)
