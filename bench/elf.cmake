# Object tools: linking a large set of generated objects.
add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cc)
target_link_libraries(link_bench PRIVATE tarn_elf tarn_elf_testing benchmark::benchmark fmt::fmt)
