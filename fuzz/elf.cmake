# Fuzz target of the object tools: inspect_object and link on arbitrary
# bytes. elf_seeds writes a small seed corpus with the test object writer.
target_compile_options(tarn_elf PRIVATE -fsanitize=fuzzer-no-link)
add_executable(tarn_fuzz_elf_seeds ${CMAKE_CURRENT_LIST_DIR}/elf_seeds.cc)
target_link_libraries(tarn_fuzz_elf_seeds PRIVATE tarn_elf_testing)
tarn_fuzz_target(elf_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/elf_object_fuzz.cc LIBRARIES tarn_elf
                 SEEDS tarn_fuzz_elf_seeds)
