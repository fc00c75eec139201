# The whole join with migration of 10,000 old notes, split by phase, beside the bare decryption
# of the same payloads.
quilm_add_bench(bench_migrate_run SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_migrate_run.cpp
  LIBS qc_accounts migrate qc_config qc_util quilm_test_old_server quilm_test_sync_server)
