add_executable(bench_gdt gdt_bench.cpp)
target_link_libraries(bench_gdt PRIVATE benchmark::benchmark viduvorori_gdt)
add_bench_command(gdt $<TARGET_FILE:bench_gdt>)
