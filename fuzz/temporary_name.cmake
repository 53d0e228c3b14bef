# Fuzz target of the file replacement's temporary names: recognising one
# among a folder's entries, and building one that fits and is recognised.
# The names' one source is built into the target; seeds/temporary_name holds
# a few entry/target pairs.
tarn_fuzz_target(temporary_name SOURCES ${CMAKE_CURRENT_LIST_DIR}/temporary_name_fuzz.cc
                 ${CMAKE_SOURCE_DIR}/tarn-support/file_replacement_internal/temporary_names.cc
                 LIBRARIES tarn_support fmt::fmt SEED_DIR ${CMAKE_CURRENT_LIST_DIR}/seeds/temporary_name)
