// Lower-casing: the root locale's full mappings, the final-sigma rule and
// its reading of cased and case-ignorable characters, malformed bytes.
#include "store/mechanics/textcase.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::test {
namespace {

struct Case {
  std::string in, lower, chars;
};

TEST(TextCase, FullLowerCaseMappings) {
  const Case cases[] = {
      {"Hello, World 42", "hello, world 42", "hello, world 42"},
      // Dotted capital I: "i" and a combining dot above, in every language.
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "i\xCC\x87stanbul"},
      // Capital sigma ending a word becomes final sigma; alone or leading a word it does not.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "\xCF\x83\xCE\xB1"},
      {"\xCE\xA3", "\xCF\x83", "\xCF\x83"},
      {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1", "\xCE\xB1\xCF\x83 \xCE\xB1"},
      // Case-ignorable characters are looked through: an apostrophe, a combining accent.
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1", "\xCE\xB1\xCF\x83'\xCE\xB1"},
      {"\xCE\x91\xCC\x81\xCE\xA3\xCC\x81", "\xCE\xB1\xCC\x81\xCF\x82\xCC\x81", "\xCE\xB1\xCC\x81\xCF\x83\xCC\x81"},
      // Cased without being a letter: feminine ordinal, Roman numeral one.
      {"\xC2\xAA\xCE\xA3", "\xC2\xAA\xCF\x82", "\xC2\xAA\xCF\x83"},
      {"\xE2\x85\xA0\xCE\xA3", "\xE2\x85\xB0\xCF\x82", "\xE2\x85\xB0\xCF\x83"},
      // Modifier letter small h is cased but case-ignorable: skipped, so nothing cased precedes.
      {"\xCA\xB0\xCE\xA3", "\xCA\xB0\xCF\x83", "\xCA\xB0\xCF\x83"},
      // Greek with tonos and a titlecase digraph.
      {"\xCE\x86\xCE\x8C \xC7\x85", "\xCE\xAC\xCF\x8C \xC7\x86", "\xCE\xAC\xCF\x8C \xC7\x86"},
      // Cherokee capitals map to the small letters of U+AB70; the small letters stay.
      {"\xE1\x8E\xA0\xE1\x8F\xB4 \xEA\xAD\xB0", "\xEA\xAD\xB0\xE1\x8F\xBC \xEA\xAD\xB0", "\xEA\xAD\xB0\xE1\x8F\xBC \xEA\xAD\xB0"},
      // Sharp s and the fi ligature have no lower-case change; Kelvin and Angstrom signs do.
      {"\xC3\x9F\xEF\xAC\x81", "\xC3\x9F\xEF\xAC\x81", "\xC3\x9F\xEF\xAC\x81"},
      {"\xE2\x84\xAA\xE2\x84\xAB", "k\xC3\xA5", "k\xC3\xA5"},
      // Outside the Basic Multilingual Plane: Deseret.
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\xA8"},
      // Malformed bytes become U+FFFD first.
      {"A\xFF\xCE\xA3", "a\xEF\xBF\xBD\xCF\x83", "a\xEF\xBF\xBD\xCF\x83"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textcase::lower(c.in), c.lower) << c.in;
    EXPECT_EQ(textcase::lower_chars(c.in), c.chars) << c.in;
  }
}

}  // namespace
}  // namespace kiv::test
