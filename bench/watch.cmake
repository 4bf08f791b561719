# Watcher latency: from a rename into the watched directory to the event on the channel,
# beside inotifywait's reaction to the same kind of rename as the floor.
add_executable(bench_watch_latency ${CMAKE_CURRENT_LIST_DIR}/watch_latency.cpp)
target_link_libraries(bench_watch_latency PRIVATE viduvorori_app)
add_bench_command(watch $<TARGET_FILE:bench_watch_latency> 200)
