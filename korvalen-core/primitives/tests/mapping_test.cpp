/*
 * Tests the key-value mapping in both directions. On the wire a mapping is a 16-bit byte count
 * followed by entries, each a length-prefixed key, a separator, a length-prefixed value and a
 * terminator. Parsing must use up exactly the counted window and hand back what follows it;
 * serializing must sort by key, so equal mappings give equal bytes. Other tests cover duplicate
 * keys, string ownership and the size limits.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-core/primitives/mapping.hpp"

namespace {

using korvalen_core::Error;
using korvalen_core::primitives::Mapping;
using korvalen_core::primitives::Str;
using Bytes = std::vector<std::uint8_t>;

// Six bytes in all, so a window holding one such entry has the size 0x0006.
const Bytes kEntry = {0x01, 'a', 0x3d, 0x01, 'b', 0x3b};  // a=b;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The size field decides how far parsing goes. With size 6 and two entries present, the second is
// returned as rest; with size 7 and one entry, the leftover byte inside the window makes the whole
// mapping invalid. Separator bytes must be present, but '?' and '!' pass as well as '=' and ';'.
TEST(Mapping, ParseAcceptsAndRefuses) {
  struct Case {
    const char* name;
    Bytes input;
    bool accepted;
    std::size_t entries;
    Bytes rest;
  };
  const std::vector<Case> cases = {
      {"empty mapping", {0x00, 0x00, 0xff}, true, 0, {0xff}},
      {"single byte", {0x00}, false, 0, {}},
      {"size past input", concat({{0x00, 0x0a}, Bytes(9, 0)}), false, 0, {}},
      {"one entry", concat({{0x00, 0x06}, kEntry}), true, 1, {}},
      {"stray byte in window", concat({{0x00, 0x07}, kEntry, {0x00}}), false, 0, {}},
      {"separators unexamined", {0x00, 0x06, 0x01, 'a', 0x3f, 0x01, 'b', 0x21}, true, 1, {}},
      {"value without terminator", {0x00, 0x05, 0x01, 'a', 0x3d, 0x01, 'b'}, false, 0, {}},
      {"key without separator", {0x00, 0x02, 0x01, 'a'}, false, 0, {}},
      {"window ends at an entry", concat({{0x00, 0x06}, kEntry, kEntry}), true, 1, kEntry},
      {"bad utf-8 key", {0x00, 0x06, 0x01, 0xff, 0x3d, 0x01, 'b', 0x3b}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Mapping::parse(c.input);
    // An ASSERT, since a wrong result would make the reads below meaningless; it ends the whole
    // test and not just this case.
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) continue;
    EXPECT_EQ(parsed->value.size(), c.entries);
    EXPECT_EQ(Bytes(parsed->rest.begin(), parsed->rest.end()), c.rest);
  }

  // The input is a temporary that dies with this statement, so what follows may use value, which
  // owns its strings, but not rest.
  const auto parsed = Mapping::parse(concat({{0x00, 0x06}, kEntry}));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_NE(parsed->value.get("a"), nullptr);
  EXPECT_EQ(*parsed->value.get("a"), Str::from_static("b"));
}

TEST(Mapping, DuplicateKeysKeepTheLaterValue) {
  // Two entries of 6 bytes each make the size 0x0c.
  const Bytes input = {0x00, 0x0c, 0x01, 'k', '=', 0x01, '1', ';', 0x01, 'k', '=', 0x01, '2', ';'};
  const auto parsed = Mapping::parse(input);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value.size(), 1u);
  EXPECT_EQ(parsed->value.get("k")->view(), "2");
}

// The parsed strings own what they view: copies taken out of a mapping stay intact after the
// input bytes are overwritten and freed and the mapping is gone (ASan would also see a dangling view).
TEST(Mapping, ParsedStringsOutliveTheInputAndTheMapping) {
  // The size 0x11 is 17: 11 bytes for the host entry and 6 for the v entry.
  auto input = std::make_unique<Bytes>(Bytes{0x00, 0x11, 0x04, 'h', 'o', 's', 't', '=', 0x03, '1', '.', '2', ';',
                                             0x01, 'v', '=', 0x01, '2', ';'});
  std::vector<std::pair<Str, Str>> kept;
  {
    auto parsed = Mapping::parse(*input);
    ASSERT_TRUE(parsed.has_value());
    for (const auto& [key, value] : parsed->value) kept.emplace_back(key, value);
    // Overwriting comes before freeing, so a view into the input would show 0xaa bytes even
    // without a sanitizer.
    std::fill(input->begin(), input->end(), 0xaa);
    input.reset();
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first.view(), "host");
  EXPECT_EQ(kept[0].second.view(), "1.2");
  EXPECT_EQ(kept[1].first.view(), "v");
  EXPECT_EQ(kept[1].second.view(), "2");
  EXPECT_FALSE(kept[0].second.is_static());
}

TEST(Mapping, SerializeSortsByKeyBytes) {
  Mapping mapping;
  EXPECT_EQ(mapping.get("x"), nullptr);
  EXPECT_EQ(mapping.serialize().value(), (Bytes{0x00, 0x00}));

  mapping.insert(Str::from_static("b"), Str::from_static("3"));
  // Inserted after "b" but written before it: the order compares the key's characters, not the
  // length byte in front, which would put "b" first.
  mapping.insert(Str::from_static("ab"), Str::from_static("2"));
  mapping.insert(Str::from(std::string("a")), Str::from_static("1"));
  // Replaces the value 3, so the output holds three entries: 6 + 7 + 6 = 19 bytes, size 0x13.
  mapping.insert(Str::from_static("b"), Str::from_static("4"));
  const Bytes expected = {0x00, 0x13, 0x01, 'a', '=', 0x01, '1', ';', 0x02, 'a', 'b', '=', 0x01, '2', ';',
                          0x01, 'b', '=', 0x01, '4', ';'};
  EXPECT_EQ(mapping.serialize().value(), expected);

  // Parsing entries in another order and writing them back gives the sorted form.
  const Bytes unsorted = {0x00, 0x13, 0x01, 'b', '=', 0x01, '4', ';', 0x02, 'a', 'b', '=', 0x01, '2', ';',
                          0x01, 'a', '=', 0x01, '1', ';'};
  const auto parsed = Mapping::parse(unsorted);
  ASSERT_TRUE(parsed.has_value());
  // The parsed strings are allocated while most of those in mapping are static, so equality has to
  // compare contents and not storage.
  EXPECT_EQ(parsed->value, mapping);
  EXPECT_EQ(parsed->value.serialize().value(), expected);
}

TEST(Mapping, SerializeRefusesWhatDoesNotFit) {
  Mapping long_value;
  // A string's length is stored in one byte, so 255 is the longest that fits.
  long_value.insert(Str::from_static("k"), Str::from(std::string(256, 'v')));
  EXPECT_EQ(long_value.serialize().error(), Error(Error::InvalidData{}));

  // 300 entries of 1 + 20 + 1 + 1 + 200 + 1 = 224 bytes: 67,200 bytes, past the 16-bit size.
  Mapping too_big;
  for (int i = 0; i < 300; ++i) {
    // "key" and 17 digits make 20 characters, plus one for the terminating zero. The zero padding
    // keeps the length equal for every i.
    char key[21];
    std::snprintf(key, sizeof key, "key%017d", i);
    too_big.insert(Str::from(std::string(key)), Str::from(std::string(200, 'v')));
  }
  // The marker byte would expose a partial write or a cleared buffer after the failure.
  std::vector<std::uint8_t> out = {0xaa};
  EXPECT_FALSE(too_big.serialize_into(out).ok());
  EXPECT_EQ(out, (Bytes{0xaa})) << "a refused write leaves the buffer as it was";

  // Just below the limit is written.
  Mapping fits;
  // 292 entries of 224 bytes make 65,408, which fits in 65,535; one more would give 65,632.
  for (int i = 0; i < 292; ++i) {
    char key[21];
    std::snprintf(key, sizeof key, "key%017d", i);
    fits.insert(Str::from(std::string(key)), Str::from(std::string(200, 'v')));
  }
  const auto written = fits.serialize();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value().size(), 2u + 292u * 224u);
  const auto reparsed = Mapping::parse(written.value());
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed->value, fits);
}

TEST(Mapping, Debug) {
  Mapping mapping;
  mapping.insert(Str::from_static("caps"), Str::from(std::string("XR")));
  // The debug form names the storage of each string as well as its text.
  EXPECT_EQ(mapping.debug(), "Mapping({Static(\"caps\"): Allocated(\"XR\")})");
}

}  // namespace
