# Note adds of a logged-in user through the C interface, beside the bare encryption and storage
# they rest on. The models library gives only the generator's note type; the core is the shared
# library, as a host loads it.
find_package(SQLite3 REQUIRED)
quilm_add_bench(bench_notes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_notes.cpp
  LIBS quilm_core qc_models quilm_test_sync_server SQLite::SQLite3 PkgConfig::SODIUM)
