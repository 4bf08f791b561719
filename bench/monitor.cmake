if(TARGET viduvorori_e2e)
  add_bench_command(monitor python3 -B ${CMAKE_CURRENT_LIST_DIR}/monitor.py
                    $<TARGET_FILE:viduvorori_e2e> $<TARGET_FILE:labsim>
                    ${CMAKE_BINARY_DIR}/test-pki ${VIDUVORORI_E2E_LAB_PORT} 200 60
                    $<TARGET_FILE:bench_floor_tray> $<TARGET_FILE:bench_floor_tray_https>)
endif()
