# 10^4 FindKey calls of the library's index dataset on a two-field
# composite index over loopback TCP to the test command handler serving a
# real server engine on table files, against the raw remote cursor's
# RecordGetForKey with the same keys on the same cursor.
revurov_bench(index_find_key revurov_client revurov_server revurov_engine)
target_include_directories(bench_index_find_key PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_index_find_key PRIVATE revurov_test_in_process_server)
