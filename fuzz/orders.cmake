add_fuzz_target(words_fuzz orders/word_split.cpp ${SUPPORT_SOURCES})
