# 10^5 records of about 200 bytes scanned by the library's dataset (Next
# under a grid's window, and block reading) over the remote engine and
# loopback TCP to the test command handler, against the raw remote
# cursor's RecordGetBatch of the same records.
revurov_bench(dataset_scan revurov_client revurov_engine)
target_include_directories(bench_dataset_scan PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_dataset_scan PRIVATE revurov_test_command_handler)
