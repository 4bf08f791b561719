// The simulator's own output: the label PDF and its barcode.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "labsim/labsim.hpp"

namespace viduvorori::labsim {
namespace {

TEST(Code128Test, PatternsAreWellFormed) {
  std::set<std::string_view> seen;
  for (int value = 0; value < 106; ++value) {
    std::string_view pattern = code128_pattern(value);
    ASSERT_EQ(pattern.size(), 6u) << value;
    int modules = 0;
    for (char width : pattern) modules += width - '0';
    EXPECT_EQ(modules, 11) << value;
    EXPECT_TRUE(seen.insert(pattern).second) << "duplicate pattern of " << value;
  }
  EXPECT_EQ(code128_pattern(106), "2331112");
  EXPECT_EQ(code128_pattern(104), "211214");  // start B
}

TEST(Code128Test, ValuesCarryStartCheckAndStop) {
  // Start B (104) + 1*'P'(48) + 2*'J'(42) + 3*'J'(42) + 4*'1'(17) + 5*'2'(18) + 6*'3'(19) +
  // 7*'C'(35) = 879; 879 mod 103 = 55.
  EXPECT_EQ(code128_values("PJJ123C"),
            (std::vector<int>{104, 48, 42, 42, 17, 18, 19, 35, 55, 106}));
  EXPECT_TRUE(code128_values("ä").empty());
}

// Reads the bars of the PDF's content back into symbol values.
std::vector<int> read_barcode(const std::string& pdf) {
  std::regex rect(R"(([0-9.]+) 40 ([0-9.]+) 55 re)");
  std::vector<std::pair<double, double>> bars;
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), rect); it != std::sregex_iterator();
       ++it) {
    bars.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  }
  std::string widths;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    widths += static_cast<char>('0' + static_cast<int>(bars[i].second / 1.2 + 0.5));
    if (i + 1 < bars.size()) {
      double gap = bars[i + 1].first - bars[i].first - bars[i].second;
      widths += static_cast<char>('0' + static_cast<int>(gap / 1.2 + 0.5));
    }
  }
  std::vector<int> values;
  std::size_t at = 0;
  while (at + 6 <= widths.size()) {
    if (widths.substr(at) == "2331112") {
      values.push_back(106);
      break;
    }
    int found = -1;
    for (int value = 0; value < 106; ++value) {
      if (widths.compare(at, 6, code128_pattern(value)) == 0) found = value;
    }
    if (found < 0) return {};
    values.push_back(found);
    at += 6;
  }
  return values;
}

TEST(LabelPdfTest, BarcodeReadsBackAsTheSampleNumber) {
  std::string pdf = make_label_pdf("4711-000123", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(read_barcode(pdf), code128_values("4711-000123"));
}

TEST(LabelPdfTest, CrossReferenceTablePointsAtTheObjects) {
  std::string pdf = make_label_pdf("4711-000123", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  for (int object = 1; object <= 5; ++object) {
    std::size_t entry = xref + std::string("xref\n0 6\n").size() + 20 * object;
    std::size_t offset = std::stoul(pdf.substr(entry, 10));
    EXPECT_EQ(pdf.compare(offset, 8, std::to_string(object) + " 0 obj\n"), 0) << object;
  }
}

TEST(LabelPdfTest, TextExtractsWithPdftotext) {
  if (std::system("command -v pdftotext > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  }
  std::string path = ::testing::TempDir() + "/label_test.pdf";
  {
    std::ofstream out(path, std::ios::binary);
    out << make_label_pdf("4711-000123 (a\\b)", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  std::string command = "pdftotext -q '" + path + "' - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[256];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << text;
  EXPECT_NE(text.find("4711-000123 (a\\b)"), std::string::npos) << text;
  EXPECT_NE(text.find("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string::npos) << text;
}

}  // namespace
}  // namespace viduvorori::labsim
