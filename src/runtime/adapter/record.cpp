#include "runtime/adapter/record.hpp"

namespace kiv::registry {

std::string record_text(const AdapterRecord& record) {
  const toml_source::Value tree = toml_source::write(record);
  const auto& table = *tree.get<toml_source::Table>();
  // A value tree keeps its keys sorted; the file lists them in declaration
  // order, so each key is written as a document of its own.
  std::string out;
  std::apply(
      [&](const auto&... f) {
        auto line = [&](std::string_view key) {
          std::string text = toml_source::to_text({{std::string(key), table.at(std::string(key))}});
          while (text.ends_with('\n')) text.pop_back();
          out += text + "\n";
        };
        (line(f.key), ...);
      },
      rec::Record<AdapterRecord>::fields);
  return out;
}

std::expected<AdapterRecord, toml_source::Error> parse_record(std::string_view text) {
  return toml_source::read_document<AdapterRecord>(text);
}

}  // namespace kiv::registry
