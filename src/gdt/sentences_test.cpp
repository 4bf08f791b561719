/*
 * Checks the GDT sentence parser along two paths that must agree: `build_sentences` on ready-made
 * field lines, and `parse_gdt_bytes` on the bytes of the same lines. Helpers turn identifier and
 * content pairs into `FieldLine` values, into CR LF terminated bytes, and into expected `Element`
 * trees. The cases cover the built structure, the error kind for each broken structure, the
 * nesting bound, a line error winning over an earlier structure fault, and the debug form of
 * sentences and objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Builds the lines as a reader would return them, with no bytes to read, so the structure is
// tested without line parsing.
std::vector<FieldLine> field_lines(const Lines& lines) {
  std::vector<FieldLine> out;
  for (const auto& [identifier, content] : lines) {
    // The length is 3 digits plus 4 identifier characters plus CR LF around the content, the same
    // number `file_bytes` writes: ("3000", "x") gives 10.
    out.push_back(FieldLine{Field{identifier, content}, content.size() + 9});
  }
  return out;
}

// The bytes of a file with these (ASCII) lines, CR LF terminated.
std::string file_bytes(const Lines& lines) {
  std::string out;
  for (const auto& [identifier, content] : lines) {
    // For ("3000", "x") this writes "0103000x\r\n", ten bytes, matching its own declared length of
    // 010, so the reader accepts each line.
    out += fmt::format("{:03}{}{}\r\n", content.size() + 9, identifier, content);
  }
  return out;
}

// Wraps a plain field as an element, to write expected sentence contents briefly.
Element field(std::string identifier, std::string content) {
  return Element{Field{std::move(identifier), std::move(content)}};
}

// `identifier` and `attribute` are `std::nullopt` for an object that no attribute line introduced.
Element object(std::optional<std::string> identifier, std::optional<std::string> attribute,
               std::string object_id, std::vector<Element> content) {
  return Element{Object{std::move(identifier), std::move(attribute), std::move(object_id),
                        std::move(content)}};
}

TEST(BuildSentences, BuildsTheStructure) {
  struct Case {
    Lines lines;
    std::vector<Sentence> expected;
  };
  // Each case lists the lines in file order and the sentences they must build.
  const Case cases[] = {
      {{}, {}},
      {{{"8000", "6301"}, {"3000", "x"}, {"8001", "6301"}},
       {Sentence{"6301", {field("3000", "x")}}}},
      // Patient and person objects, each introduced by its attribute line.
      {{{"8000", "6301"},
        {"8145", "Obj_0045"},
        {"8002", "Obj_0045"},
        {"8147", "Obj_0047"},
        {"8002", "Obj_0047"},
        {"3101", "Doe"},
        {"8003", "Obj_0047"},
        {"8003", "Obj_0045"},
        {"8001", "6301"}},
       {Sentence{"6301",
                 {object("8145", "Obj_0045", "Obj_0045",
                         {object("8147", "Obj_0047", "Obj_0047", {field("3101", "Doe")})})}}}},
      // An object without attribute line; fields before, between and after objects.
      {{{"8000", "6301"},
        {"9218", "3.5"},
        {"8002", "Obj_A"},
        {"3000", "1"},
        {"8002", "Obj_B"},
        {"8003", "Obj_B"},
        {"3001", "2"},
        {"8003", "Obj_A"},
        {"3002", "3"},
        {"8001", "6301"}},
       {Sentence{"6301",
                 {field("9218", "3.5"),
                  object(std::nullopt, std::nullopt, "Obj_A",
                         {field("3000", "1"), object(std::nullopt, std::nullopt, "Obj_B", {}),
                          field("3001", "2")}),
                  field("3002", "3")}}}},
      // A sentence length field directly followed by an object start is its attribute.
      {{{"8000", "6301"}, {"8100", "00042"}, {"8002", "X"}, {"8003", "X"}, {"8001", "6301"}},
       {Sentence{"6301", {object("8100", "00042", "X", {})}}}},
      // 82xx is an attribute too; the attribute's content need not be the object's id.
      {{{"8000", "6311"}, {"8299", "a"}, {"8002", "b"}, {"8003", "b"}, {"8001", "6311"}},
       {Sentence{"6311", {object("8299", "a", "b", {})}}}},
      // Two sentences, in file order; an empty sentence type is a type.
      {{{"8000", "6301"}, {"8001", "6301"}, {"8000", ""}, {"3000", ""}, {"8001", ""}},
       {Sentence{"6301", {}}, Sentence{"", {field("3000", "")}}}},
  };
  // From a list of lines, and from a file's bytes, where the structure grows as lines come.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The list path first counts items from the identifiers, then feeds every line to the parser.
    const auto sentences = build_sentences(field_lines(cases[i].lines));
    ASSERT_TRUE(sentences.has_value()) << "case " << i << ": " << debug_form(sentences.error());
    EXPECT_EQ(*sentences, cases[i].expected) << "case " << i << ": " << debug_form(*sentences);
    // The bytes path must yield an identical tree, showing that building while reading matches
    // building from a finished list.
    const auto from_bytes = parse_gdt_bytes(file_bytes(cases[i].lines));
    ASSERT_TRUE(from_bytes.has_value()) << "case " << i << ": " << debug_form(from_bytes.error());
    EXPECT_EQ(*from_bytes, cases[i].expected) << "case " << i << ": " << debug_form(*from_bytes);
  }
}

TEST(BuildSentences, RejectsBrokenStructure) {
  using K = GdtError::Kind;
  struct Case {
    Lines lines;
    K expected;
  };
  // Each case gives the error kind both paths must report; "IncompleteFile" means the lines ended
  // outside the start state.
  const Case cases[] = {
      {{{"3000", "x"}}, K::InvalidGdtStructure},  // field before 8000
      {{{"8001", "6301"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"3000", "x"}}, K::IncompleteFile},  // no 8001
      {{{"8000", "6301"}}, K::IncompleteFile},
      {{{"8000", "6301"}, {"8145", "Obj_0045"}}, K::IncompleteFile},  // attribute last
      {{{"8000", "6301"}, {"8002", "A"}}, K::IncompleteFile},
      {{{"8000", "6301"}, {"8002", "A"}, {"8003", "A"}}, K::IncompleteFile},
      {{{"8000", "6301"}, {"8001", "6302"}}, K::IncorrectSentenceEnd},
      {{{"8000", "6301"}, {"8001", "6301 "}}, K::IncorrectSentenceEnd},
      // A sentence length field followed by anything but an object start.
      {{{"8000", "6301"}, {"8100", "00123"}, {"3000", "x"}, {"8001", "6301"}},
       K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8145", "a"}, {"8147", "b"}, {"8002", "c"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8145", "a"}, {"8001", "6301"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8000", "6301"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8003", "A"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8002", "A"}, {"8003", "B"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8002", "A"}, {"8002", "B"}, {"8003", "A"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8002", "A"}, {"8000", "6301"}}, K::InvalidGdtStructure},
      {{{"8000", "6301"}, {"8002", "A"}, {"8001", "6301"}}, K::InvalidGdtStructure},
      // The first fault wins over a later one.
      {{{"8000", "6301"}, {"8001", "6302"}, {"3000", "x"}}, K::IncorrectSentenceEnd},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Both results are checked alike; the bytes path keeps reading lines after a structure fault
    // but reports only the first fault.
    for (const auto& sentences : {build_sentences(field_lines(cases[i].lines)),
                                  parse_gdt_bytes(file_bytes(cases[i].lines))}) {
      ASSERT_FALSE(sentences.has_value()) << "case " << i;
      EXPECT_EQ(sentences.error(), GdtError(cases[i].expected))
          << "case " << i << ": " << debug_form(sentences.error());
    }
  }
}

// Depth 3 gives eight lines: 8000, three 8002 "O", three 8003 "O", 8001. All ids are equal, so
// each 8003 closes the innermost open object.
Lines nested_objects(std::size_t depth) {
  Lines lines{{"8000", "6301"}};
  for (std::size_t i = 0; i < depth; ++i) lines.push_back({"8002", "O"});
  for (std::size_t i = 0; i < depth; ++i) lines.push_back({"8003", "O"});
  lines.push_back({"8001", "6301"});
  return lines;
}

// Opening fails only when 100 objects are already open, so depth 100 passes and the 101st 8002 is
// rejected.
TEST(BuildSentences, NestingIsBounded) {
  const auto deep = build_sentences(field_lines(nested_objects(100)));
  ASSERT_TRUE(deep.has_value());
  // Follows the first element of each object down to the innermost, counting one level per object.
  const Element* element = &(*deep)[0].content.at(0);
  std::size_t depth = 1;
  while (!element->object()->content.empty()) {
    element = &element->object()->content[0];
    ++depth;
  }
  EXPECT_EQ(depth, 100u);

  // Far deeper nesting would recurse without bound when the objects are destroyed.
  for (const std::size_t depth : {101u, 20000u}) {
    const auto too_deep = build_sentences(field_lines(nested_objects(depth)));
    ASSERT_FALSE(too_deep.has_value()) << depth;
    EXPECT_EQ(too_deep.error(), GdtError(GdtError::Kind::InvalidGdtStructure)) << depth;
  }
}

// The file opens with a field before 8000, a structure fault, yet the line after it fails to read
// and that error is what comes back.
TEST(ParseGdtBytes, LineErrorsWinOverEarlierStructureFaults) {
  std::string bytes = file_bytes({{"3000", "x"}, {"8000", "6301"}});
  // Declares 020 bytes but is 14 long: 3 + 4 + 5 + 2.
  bytes += "0203101short\r\n";
  const auto sentences = parse_gdt_bytes(bytes);
  ASSERT_FALSE(sentences.has_value());
  EXPECT_EQ(sentences.error(), GdtError(GdtError::Kind::InvalidGdtLineLength));

  // With every line readable, the attribute 8100 followed by a plain field is reported as a
  // structure fault.
  const auto structure =
      parse_gdt_bytes(file_bytes({{"8000", "6301"}, {"8100", "1"}, {"3000", "x"}}));
  ASSERT_FALSE(structure.has_value());
  EXPECT_EQ(structure.error(), GdtError(GdtError::Kind::InvalidGdtStructure));

  // No lines leave the parser in its start state, so the result is an empty list rather than an
  // error.
  const auto empty = parse_gdt_bytes("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Fields and objects print wrapped in their variant name; an optional prints as Some(...) or None.
TEST(SentenceDebugForm, ShowsElementsAndObjects) {
  const Sentence sentence{"6301", {field("3000", "x"), object("8145", "Obj_0045", "Obj_0045", {})}};
  EXPECT_EQ(debug_form(sentence),
            "Sentence { sentence_type: \"6301\", content: [Field(Field { identifier: \"3000\", "
            "content: \"x\" }), Object(Object { identifier: Some(\"8145\"), attribute: "
            "Some(\"Obj_0045\"), object_id: \"Obj_0045\", content: [] })] }");
  // Non-ASCII content appears as it was given, not escaped.
  EXPECT_EQ(debug_form(object(std::nullopt, std::nullopt, "A", {field("3101", "M\u00FCller")})),
            "Object(Object { identifier: None, attribute: None, object_id: \"A\", content: "
            "[Field(Field { identifier: \"3101\", content: \"M\u00FCller\" })] })");
  // An empty sentence type still prints, as an empty quoted string.
  EXPECT_EQ(debug_form(Sentence{"", {}}), "Sentence { sentence_type: \"\", content: [] }");
}

}  // namespace
}  // namespace viduvorori
