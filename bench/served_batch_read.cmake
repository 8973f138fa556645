# RecordGetBatch of 10^5 records of about 200 bytes through the remote
# engine, loopback TCP and the test command handler serving a real server
# engine on table files, against the same call on an in-process server
# cursor and against plain-socket TCP moving the same bytes, from a stream
# built beforehand and from one its server builds on that cursor per request.
revurov_bench(served_batch_read revurov_server revurov_engine)
target_include_directories(bench_served_batch_read PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_served_batch_read PRIVATE revurov_test_in_process_server)
