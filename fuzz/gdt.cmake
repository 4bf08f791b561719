add_fuzz_target(gdt_fuzz gdt/field_lines.cpp gdt/sentences.cpp gdt/patient.cpp ${SUPPORT_SOURCES})
