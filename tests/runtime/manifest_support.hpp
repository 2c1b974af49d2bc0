// Helpers of the manifest tests: a minimal header, and reading one text from
// both sources (the document and the value tree parsed from it).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/manifest/manifest.hpp"

namespace kiv::manifest::testing {

// A complete [adapter] table of a harness adapter.
inline const std::string kHeader = "[adapter]\nname = \"a\"\nversion = \"1\"\nmin_kiv_core_version = \"0.1\"\n";

// The reader's bare message for `text` read as a document and as a value
// tree; empty when the read succeeds.
struct ReadOutcome {
  std::string document;
  std::string tree;
};

inline ReadOutcome read_both(const std::string& text) {
  ReadOutcome out;
  if (auto r = toml_source::read_document<Manifest>(text); !r) out.document = r.error().message;
  auto tree = toml_source::parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (tree) {
    if (auto r = read_manifest(toml_source::Value(toml_source::Value::Data(*tree))); !r) out.tree = r.error().reader.message;
  }
  return out;
}

// Parses and reads `text` as a document, failing the test when it does not read.
inline Manifest read_ok(const std::string& text) {
  auto r = toml_source::read_document<Manifest>(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().text());
  return r ? *r : Manifest{};
}

}  // namespace kiv::manifest::testing
