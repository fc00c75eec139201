# The profile's export and import beside the bare work they rest on: opening the stored notes,
# and sealing and storing them.
find_package(SQLite3 REQUIRED)
quilm_add_bench(bench_export SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_export.cpp
  LIBS qc_transfer qc_accounts qc_sync qc_schema qc_config qc_codec qc_util SQLite::SQLite3)
