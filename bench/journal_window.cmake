# The window between sending a sample request and its sample on the disk in the order journal.
if(TARGET viduvorori_labsim)
  add_executable(bench_journal_window journal_window.cpp)
  target_link_libraries(bench_journal_window PRIVATE viduvorori_orders viduvorori_labsim)
  viduvorori_modules_beside(bench_journal_window)
  viduvorori_lab_constants(bench_journal_window "https://localhost.invalid/v1"
                           "${CMAKE_BINARY_DIR}/test-pki/ca.pem")
  add_bench_command(journal_window sh -c
    "[ -f test-pki/ca.pem ] || sh ${PROJECT_SOURCE_DIR}/tools/labsim/make_test_pki.sh test-pki >/dev/null 2>&1; $<TARGET_FILE:bench_journal_window> test-pki 300")
endif()
