# bvt_add_table_benchmark(<name> <source>): a benchmark that is a plain program
# printing a table, linked with the shared library (so that one binary runs
# against another tree's library through LD_LIBRARY_PATH) and the emulator,
# with the headers of this folder on its include path. It lives beside those
# headers so that a benchmark folder copied into an older tree together with
# this one still builds there.
set(BVT_TABLE_BENCHMARK_SUPPORT ${CMAKE_CURRENT_LIST_DIR})
function(bvt_add_table_benchmark name source)
  if(TARGET tolvaemu)
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${name} PRIVATE bvtolva tolvaemu)
    target_include_directories(${name} PRIVATE ${BVT_TABLE_BENCHMARK_SUPPORT})
    add_dependencies(bvt_benchmarks ${name})
  endif()
endfunction()
