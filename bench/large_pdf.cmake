if(TARGET viduvorori_e2e)
  add_bench_command(large_pdf bash ${CMAKE_CURRENT_LIST_DIR}/large_pdf.sh
                    $<TARGET_FILE:viduvorori_e2e> $<TARGET_FILE:labsim>
                    ${CMAKE_BINARY_DIR}/test-pki ${VIDUVORORI_E2E_LAB_PORT})
endif()
