# Sync beside the bare work it rests on: the outgoing worker's pass against the local sync
# server, and a reply of changed notes brought into the database, memory and the search index.
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
quilm_add_bench(bench_sync SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_sync.cpp
  LIBS qc_sync qc_schema qc_config qc_codec qc_search qc_util quilm_test_sync_server SQLite::SQLite3 CURL::libcurl)
