add_bench_command(startup bash ${CMAKE_CURRENT_LIST_DIR}/startup.sh $<TARGET_FILE:viduvorori>)
