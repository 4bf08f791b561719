if(TARGET viduvorori_e2e)
  add_bench_command(gdt_sentence bash ${CMAKE_CURRENT_LIST_DIR}/gdt_sentence.sh
                    $<TARGET_FILE:viduvorori_e2e> $<TARGET_FILE:labsim>
                    ${CMAKE_BINARY_DIR}/test-pki ${VIDUVORORI_E2E_LAB_PORT})
endif()
