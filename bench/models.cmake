# Parallel decryption of model lists on the worker pool, beside the bare libsodium call.
quilm_add_bench(bench_models SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_models.cpp
  LIBS qc_models qc_quilm PkgConfig::SODIUM)
