quilm_add_bench(bench_migrate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_migrate.cpp LIBS migrate OpenSSL::Crypto)
