# Attachment transfers beside the bare libcurl transfer they rest on: a 100 MiB file uploaded and
# downloaded by the attachment workers through the local sync server, run as a process of its own
# so that the bodies it keeps in memory do not count as the core's.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/quilm-sync-server/CMakeLists.txt)
  find_package(CURL REQUIRED)
  quilm_add_bench(bench_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_files.cpp
    LIBS qc_sync qc_schema qc_config qc_util CURL::libcurl)
  target_compile_definitions(bench_files PRIVATE
    QUILM_SYNC_SERVER="$<TARGET_FILE:quilm-sync-server>")
  add_dependencies(bench_files quilm-sync-server)
endif()
