// The one printer of every `--json` view: a read or status command prints
// exactly one JSON document, pretty (two-space indentation, one member or
// element per line, a blank after each colon, empty containers as [] and
// {}), keys in the record's declared order, followed by one line break.
//
// A document that cannot be encoded is not printed at all, not even in part:
// the printer writes one notice "JSON_ENCODE_FAIL: <error>" on standard error
// and gives exit code 1. JSON text is UTF-8, so a string or key holding bytes
// that are not UTF-8 is such a failure, named by its place in the document.
//
// Safe from any thread; the document is written with one call.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/record.hpp"

namespace kiv::cli {

// The exact text a view prints for `doc` (the pretty document and one line
// break), or the error text of a document that cannot be encoded.
std::expected<std::string, std::string> render_json_document(const nlohmann::ordered_json& doc);

// Prints `doc` as a view on standard output and returns 0; or writes the
// JSON_ENCODE_FAIL notice and returns 1. Verbs return this code as their own.
int print_json_document(const nlohmann::ordered_json& doc);

// `print_json_document` for any record (or list of records) of the record
// layer, such as `print_json(WhoamiJson{...})`.
template <class T>
int print_json(const T& record) {
  return print_json_document(rec::to_json(record));
}

}  // namespace kiv::cli
