# The floors of the whole-process figures: tiny programs that do only what no implementation
# can avoid (see each source).
add_executable(bench_floor_order ${CMAKE_CURRENT_LIST_DIR}/floors/libcurl_order.cpp)
target_link_libraries(bench_floor_order PRIVATE CURL::libcurl)
pkg_check_modules(FLOOR_TRAY REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)
add_executable(bench_floor_tray ${CMAKE_CURRENT_LIST_DIR}/floors/tray_only.cpp)
target_link_libraries(bench_floor_tray PRIVATE PkgConfig::FLOOR_TRAY)
add_executable(bench_floor_tray_https ${CMAKE_CURRENT_LIST_DIR}/floors/tray_https.cpp)
target_link_libraries(bench_floor_tray_https PRIVATE PkgConfig::FLOOR_TRAY CURL::libcurl)

if(TARGET viduvorori_e2e)
  add_bench_command(oneshot bash ${CMAKE_CURRENT_LIST_DIR}/oneshot.sh
                    $<TARGET_FILE:viduvorori_e2e> $<TARGET_FILE:labsim>
                    ${CMAKE_BINARY_DIR}/test-pki ${VIDUVORORI_E2E_LAB_PORT}
                    $<TARGET_FILE:bench_floor_order>)
endif()
