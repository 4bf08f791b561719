/*
 * Checks is_gdt_file against a table of paths and expected answers: extension case, both separator
 * styles, trailing separators and ".", leading-dot names, extra or short extensions, an empty path
 * and non-ASCII bytes.
 */
#include "watch/gdt_path.hpp"

#include <gtest/gtest.h>

namespace viduvorori {
namespace {

TEST(IsGdtFile, ByTheExtensionOfTheFinalComponent) {
  const std::pair<const char*, bool> cases[] = {
      {"/gdt/A.GDT", true},
      {"/gdt/b.Gdt", true},
      {"c.gdt", true},
      {"C:\\GDT\\x.gdt", true},
      {"/gdt/dir.gdt/", true},
      {"/gdt/x.gdt/.", true},
      {"..gdt", true},
      {"a.b.gdt", true},
      {"/gdt/.gdt", false},
      {"/gdt/e.gdt.tmp", false},
      {"/gdt/f.gd", false},
      {"/gdt/g", false},
      {"/gdt/g.", false},
      {"/gdt/..", false},
      {"/", false},
      {"", false},
      {"x.gdtx", false},
      {"C:\\GDT\\.gdt", false},
      {"a.gdt\\b", false},
      {"x.g\xc3\xa4t", false},
      {"\xff.gdt", true},
  };
  // The index and path in the message name the failing case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_gdt_file(cases[i].first), cases[i].second)
        << "case " << i << ": " << cases[i].first;
  }
}

}  // namespace
}  // namespace viduvorori
