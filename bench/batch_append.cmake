# Batch append of 10^5 records through the library dataset (Append, fields,
# Post inside BeginBatchAppend/EndBatchAppend) over loopback TCP to the test
# command handler serving a real server engine on table files, against
# RecordInsertBatch of the same stream built by hand on the dataset's cursor.
revurov_bench(batch_append revurov_client revurov_server revurov_engine)
target_include_directories(bench_batch_append PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_batch_append PRIVATE revurov_test_in_process_server)
