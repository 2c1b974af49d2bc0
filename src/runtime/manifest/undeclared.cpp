// The undeclared-key report: a manifest's TOML tree walked against the
// manifest's schema, naming every key the schema does not declare.
#include "runtime/manifest/manifest.hpp"

namespace kiv::manifest {

namespace {

using Json = nlohmann::ordered_json;

// How a schema node treats the keys of a table.
struct KeyPolicy {
  std::map<std::string, const Json*> declared;  // with false or missing additionalProperties
  const Json* every = nullptr;                  // additionalProperties as a schema
  bool open = false;                            // additionalProperties true, or unconstrained
};

KeyPolicy schema_key_policy(const Json& root, const Json& node) {
  KeyPolicy policy;
  bool has_properties = false;
  for (const Json* obj : resolve_schema_nodes(root, node)) {
    if (!obj->is_object()) continue;
    if (auto ap = obj->find("additionalProperties"); ap != obj->end()) {
      if (ap->is_object()) {
        policy.every = &*ap;
        return policy;
      }
      if (ap->is_boolean() && ap->get<bool>()) {
        policy.open = true;
        return policy;
      }
    }
    if (auto props = obj->find("properties"); props != obj->end() && props->is_object()) {
      has_properties = true;
      for (const auto& [key, schema] : props->items()) policy.declared.insert_or_assign(key, &schema);
    }
  }
  policy.open = !has_properties;
  return policy;
}

// The report's text for undeclared `key` in the table at `path`.
std::string key_path(const std::string& path, const std::string& key, bool is_table) {
  if (path.empty()) return is_table ? "[" + key + "]" : key;
  return is_table ? "[" + path + "." + key + "]" : "[" + path + "]." + key;
}

void walk_undeclared_keys(const Json& root, const toml_source::Value& value, const Json& node, const std::string& path,
                          std::vector<std::string>& out) {
  if (const auto* array = value.get<toml_source::Array>()) {
    std::vector<const Json*> items;
    for (const Json* obj : resolve_schema_nodes(root, node)) {
      if (auto it = obj->find("items"); obj->is_object() && it != obj->end()) items.push_back(&*it);
    }
    if (items.size() != 1) return;
    for (const auto& element : *array) walk_undeclared_keys(root, element, *items[0], path, out);
    return;
  }
  const auto* table = value.get<toml_source::Table>();
  if (!table) return;
  const KeyPolicy policy = schema_key_policy(root, node);
  if (policy.open) return;
  for (const auto& [key, child] : *table) {  // ascending byte order
    const std::string child_path = path.empty() ? key : path + "." + key;
    if (policy.every) {
      walk_undeclared_keys(root, child, *policy.every, child_path, out);
    } else if (auto it = policy.declared.find(key); it != policy.declared.end()) {
      walk_undeclared_keys(root, child, *it->second, child_path, out);
    } else {
      out.push_back(key_path(path, key, child.is<toml_source::Table>()));
    }
  }
}

}  // namespace

std::vector<const Json*> resolve_schema_nodes(const Json& root, const Json& node) {
  if (!node.is_object()) return {&node};
  if (auto ref = node.find("$ref"); ref != node.end()) {
    const std::string target = ref->is_string() ? ref->get<std::string>() : std::string();
    if (!target.starts_with("#/")) return {};
    const Json* at = &root;
    for (size_t start = 2; start <= target.size();) {
      size_t end = target.find('/', start);
      if (end == std::string::npos) end = target.size();
      const std::string segment = target.substr(start, end - start);
      if (!at->is_object() || !at->contains(segment)) return {};
      at = &(*at)[segment];
      start = end + 1;
    }
    return resolve_schema_nodes(root, *at);
  }
  std::vector<const Json*> out;
  bool combined = false;
  for (const char* keyword : {"anyOf", "oneOf", "allOf"}) {
    auto it = node.find(keyword);
    if (it == node.end() || !it->is_array()) continue;
    combined = true;
    for (const auto& element : *it) {
      auto more = resolve_schema_nodes(root, element);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  if (!combined) out.push_back(&node);
  return out;
}

std::vector<std::string> undeclared_manifest_keys(std::string_view text) {
  auto table = toml_source::parse(text);
  if (!table) return {};
  const toml_source::Value doc(toml_source::Value::Data(std::move(*table)));
  std::vector<std::string> out;
  walk_undeclared_keys(manifest_schema(), doc, manifest_schema(), "", out);
  return out;
}

}  // namespace kiv::manifest
