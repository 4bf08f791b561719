// Floor of the idle footprint: GTK and the AppIndicator alone, showing one indicator with one
// menu entry on a display, as the program's tray does, and nothing else. Prints its resident
// memory (kB) after SECONDS and ends.
// Usage: bench_floor_tray [SECONDS]
#include <cstdlib>

#include "tray_floor.hpp"

int main(int argc, char** argv) {
  return show_tray_and_print_memory(argc > 1 ? std::atoi(argv[1]) : 5);
}
