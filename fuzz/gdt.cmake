add_fuzz_target(gdt_fuzz fuzz_gdt)
