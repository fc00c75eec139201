# A new device's first start of sync for accounts of 10,000 to 1,000,000 notes, against the local
# sync server run as a process of its own, so that what it holds does not count as the core's
# memory.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/quilm-sync-server/CMakeLists.txt)
  find_package(CURL REQUIRED)
  find_package(SQLite3 REQUIRED)
  quilm_add_bench(bench_first_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_first_load.cpp
    LIBS qc_accounts qc_sync qc_quilm qc_schema qc_config qc_search qc_util CURL::libcurl SQLite::SQLite3)
  target_compile_definitions(bench_first_load PRIVATE
    QUILM_SYNC_SERVER="$<TARGET_FILE:quilm-sync-server>")
  add_dependencies(bench_first_load quilm-sync-server)
endif()
