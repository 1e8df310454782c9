// The two kinds of field that only some records use, lists of texts and
// optional records, and a Section that keeps its own wrong values: on a
// small schema of their own, so that each rule shows without the
// configuration around it.

#include "internal/platform/yaml/unmarshal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/yaml/schema.h"

namespace platform::yaml {
namespace {

struct Piece {
  std::vector<std::string> Names;
  std::string Word;
  Misfit Wrong = {};
};

struct Whole {
  std::vector<std::string> Tags;
  std::optional<Piece> Part;
};

constexpr Field kPartFields[] = {
    Texts<&Piece::Names>("names"),
    Text<&Piece::Word>("word"),
};
constexpr auto kPart = Section<&Piece::Wrong>("t.Part", kPartFields);
constexpr Field kWholeFields[] = {
    Texts<&Whole::Tags>("tags"),
    Optional<&Whole::Part>("part", kPart),
};
constexpr auto kWhole = Record<Whole>("t.Whole", kWholeFields);

TEST(Unmarshal, ListsOfTexts) {
  struct Case {
    std::string_view name, yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"flow", "tags: [a, 'b c', 3]", {"a", "b c", "3"}},
      {"block with a null item", "tags:\n  - a\n  -\n  - ~\n", {"a", "", ""}},
      {"null empties", "tags: [a]\ntags: ~\n", {}},
      {"a later list replaces", "tags: [a, b]\ntags: [c]\n", {"c"}},
      {"aliases", "x: &x a\ny: &y [b, *x]\ntags: *y\n", {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Whole out;
    const Status status = Unmarshal(c.yaml, kWhole, out);
    ASSERT_TRUE(status.has_value()) << status.error().text;
    EXPECT_EQ(out.Tags, c.want);
  }
}

TEST(Unmarshal, ListOfTextsOfTheWrongKind) {
  struct Case {
    std::string_view name, yaml, want;
  };
  const Case cases[] = {
      {"a text", "tags: abc",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into []string"},
      {"an item that is a mapping", "tags: [a, {b: c}]",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Whole out;
    const Status status = Unmarshal(c.yaml, kWhole, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text, c.want);
  }
}

TEST(Unmarshal, OptionalRecordIsThereOnceGiven) {
  struct Case {
    std::string_view name, yaml;
    bool present;
    std::string word;
  };
  const Case cases[] = {
      {"absent", "tags: [a]", false, ""},
      {"null", "part:", true, ""},
      {"a mapping", "part: {word: w}", true, "w"},
      {"repeated: the later keys win, the others stay", "part: {word: w, names: [n]}\npart: {word: v}",
       true, "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Whole out;
    const Status status = Unmarshal(c.yaml, kWhole, out);
    ASSERT_TRUE(status.has_value()) << status.error().text;
    ASSERT_EQ(out.Part.has_value(), c.present);
    if (out.Part) {
      EXPECT_EQ(out.Part->Word, c.word);
    }
  }
}

// A section's wrong values fail nothing: the first is kept, in file order,
// for its own check to word.
TEST(Unmarshal, SectionKeepsItsFirstWrongValue) {
  struct Case {
    std::string_view name, yaml;
    std::uint32_t line;
    std::string_view field;  // empty: the section's own value
    bool item;
  };
  const Case cases[] = {
      {"a list where the section stands", "tags: []\npart: [a]", 2, "", false},
      {"a text field given a mapping", "part:\n  word: {a: b}\n  names: x\n", 2, "word", false},
      {"a list of texts given a text", "part:\n  names: x\n", 2, "names", false},
      {"an item of the list", "part:\n  names:\n    - a\n    - [b]\n", 4, "names", true},
      {"through an alias: the anchor's line", "m: &m {a: b}\npart: {word: *m}\n", 1, "word", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Whole out;
    const Status status = Unmarshal(c.yaml, kWhole, out);
    ASSERT_TRUE(status.has_value()) << status.error().text;
    ASSERT_TRUE(out.Part.has_value());
    EXPECT_EQ(out.Part->Wrong.line, c.line);
    EXPECT_EQ(out.Part->Wrong.field == nullptr ? std::string_view() : out.Part->Wrong.field->key,
              c.field);
    EXPECT_EQ(out.Part->Wrong.item, c.item);
  }
}

}  // namespace
}  // namespace platform::yaml
