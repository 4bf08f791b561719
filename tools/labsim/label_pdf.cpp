// The label PDF, written by hand: one page, Helvetica text and a Code 128 barcode of filled
// rectangles, with a byte-exact cross-reference table.

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "labsim/labsim.hpp"

namespace viduvorori::labsim {
namespace {

// Bar, space, bar, space, bar, space widths in modules of the 107 symbol values.
constexpr std::array<std::string_view, 107> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

// Code set B starts with symbol value 104, and every symbol sequence ends with 106, the stop
// symbol and the one pattern with seven widths.
constexpr int kStartB = 104;
constexpr int kStop = 106;

// Escapes a string for a PDF literal string in parentheses: a backslash goes before each (, ) and
// \, and any byte outside printable ASCII, including each byte of a multi-byte UTF-8 character,
// becomes ?. Example: a(b gives a\(b.
std::string pdf_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += (c >= 32 && c < 127) ? c : '?';
  }
  return out;
}

}  // namespace

// A value outside 0 to 106 gives an empty pattern, so the loops over its widths add no modules and
// draw nothing.
std::string_view code128_pattern(int value) {
  return value >= 0 && value < static_cast<int>(kPatterns.size()) ? kPatterns[value] : "";
}

// The check value is start B plus each character's value times its position, modulo 103. Example:
// "A" has value 65 - 32 = 33, the sum is 104 + 1 * 33 = 137, and 137 % 103 = 34, giving {104, 33,
// 34, 106}. An empty text gives {104, 1, 106}.
std::vector<int> code128_values(std::string_view text) {
  std::vector<int> values{kStartB};
  int sum = kStartB;
  int weight = 1;
  for (char c : text) {
    if (c < 32 || c > 126) return {};
    int value = c - 32;
    values.push_back(value);
    sum += weight++ * value;
  }
  values.push_back(sum % 103);
  values.push_back(kStop);
  return values;
}

std::string make_label_pdf(std::string_view sample_number, std::string_view sample_id) {
  constexpr double kModule = 1.2;  // points per module
  constexpr double kQuiet = 12.0;  // quiet zone: ten modules
  std::vector<int> values = code128_values(sample_number);
  // A sample number the barcode cannot encode is drawn as the barcode of "?", while the text line
  // still shows it with pdf_text's replacements.
  if (values.empty()) values = code128_values("?");
  int modules = 0;
  for (int value : values) {
    for (char width : code128_pattern(value)) modules += width - '0';
  }
  // The page is the barcode plus a quiet zone on each side, but never narrower than 220 points.
  double width = std::max(220.0, 2 * kQuiet + modules * kModule);
  double height = 110.0;

  // 0 g sets a black fill; each bar is added to one path as a rectangle from y 40, 55 points tall,
  // and the single f after the loop fills them all at once.
  std::string content = "0 g\n";
  double x = kQuiet;
  for (int value : values) {
    // Widths alternate bar, space, starting with a bar; a space only advances x.
    bool bar = true;
    for (char digit : code128_pattern(value)) {
      double w = (digit - '0') * kModule;
      if (bar) content += fmt::format("{:.2f} 40 {:.2f} 55 re\n", x, w);
      x += w;
      bar = !bar;
    }
  }
  content += "f\n";
  content += fmt::format("BT /F1 12 Tf {:.2f} 22 Td ({}) Tj ET\n", kQuiet, pdf_text(sample_number));
  content += fmt::format("BT /F1 6 Tf {:.2f} 8 Td ({}) Tj ET\n", kQuiet, pdf_text(sample_id));

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  // Objects are numbered 1, 2, ... in call order, so catalog, pages, page, content and font must
  // be written in this order to match the 2 0 R to 5 0 R references. Each offset is taken before
  // its object is appended.
  auto object = [&](std::string body) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] "
                  "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
                  width, height));
  // /Length counts only the content bytes; the newline after them ends the stream data before
  // endstream.
  object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::size_t xref = pdf.size();
  // Each cross-reference entry is exactly 20 bytes: ten-digit offset, space, five-digit
  // generation, space, n or f, space, newline. Entry 0 is the free head, so /Size is the object
  // count plus one, here 6.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     offsets.size() + 1, xref);
  return pdf;
}

}  // namespace viduvorori::labsim
