// The schema validator: loads schema files once, follows $ref across them and
// collects every fault with its JSON path; unknown keywords throw.
#include "json_schema.h"

#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

namespace zelto_webtest {

using nlohmann::json;

namespace {
// Walks a schema and a document side by side, with check recursing for each $ref, object member
// and array element. A fault in the document is appended to one shared list and the walk goes on,
// while a missing file, an unknown keyword or type name, or too deep a nesting throws. Schemas
// come from load's cache, and check carries the current file name along so that a local $ref
// resolves in the file that holds it.
bool has_type(const json& doc, const std::string& type) {
  if (type == "object") return doc.is_object();
  if (type == "array") return doc.is_array();
  if (type == "string") return doc.is_string();
  if (type == "boolean") return doc.is_boolean();
  if (type == "null") return doc.is_null();
  if (type == "integer") return doc.is_number_integer();
  if (type == "number") return doc.is_number();
  throw std::runtime_error("unknown type " + type);
}
}  // namespace

SchemaSet::SchemaSet(std::string dir) : dir_(std::move(dir)) {}

// The reference returned points into files_. A std::map never moves its elements, so a schema
// still being walked stays valid while a $ref loads further files.
const json& SchemaSet::load(const std::string& file) {
  auto it = files_.find(file);
  if (it != files_.end()) return it->second;
  std::ifstream in(dir_ + "/" + file);
  if (!in) throw std::runtime_error("no schema " + dir_ + "/" + file);
  return files_[file] = json::parse(in);
}

std::vector<std::string> SchemaSet::validate(const std::string& file, const json& doc) {
  std::vector<std::string> faults;
  check(file, load(file), doc, "", &faults, 0);
  return faults;
}

void SchemaSet::check(const std::string& file, const json& schema, const json& doc,
                      const std::string& path, std::vector<std::string>* faults, int depth) {
  static const std::set<std::string> known = {
      "$schema", "$id", "title", "description", "$defs", "type", "properties", "required",
      "additionalProperties", "items", "enum", "const", "minimum", "pattern", "$ref"};
  // Both $ref hops and steps down into doc add to depth, so a $ref that leads back to itself ends
  // here at 33 instead of exhausting the stack.
  if (depth > 32) throw std::runtime_error("schema nests too deep at " + path);
  // Only messages use at; child paths are built from path, so a root member becomes /seq and not
  // //seq.
  const std::string at = path.empty() ? "/" : path;
  for (auto it = schema.begin(); it != schema.end(); ++it)
    if (!known.count(it.key())) throw std::runtime_error("unsupported keyword " + it.key());
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    const size_t hash = ref.find('#');
    // "FILE#/$defs/NAME" gives target FILE and pointer /$defs/NAME. Without a # the whole string
    // is the file and sub stays at its root. Keywords beside the $ref are still checked
    // afterwards.
    const std::string target = hash == 0 ? file : ref.substr(0, hash);
    const json& root = load(target);
    const json* sub = &root;
    if (hash != std::string::npos) sub = &root.at(json::json_pointer(ref.substr(hash + 1)));
    check(target, *sub, doc, path, faults, depth + 1);
  }
  if (schema.contains("type")) {
    const json& t = schema["type"];
    bool ok = false;
    if (t.is_string()) ok = has_type(doc, t);
    else for (const auto& one : t) ok = ok || has_type(doc, one);
    if (!ok) {
      faults->push_back(at + ": " + doc.type_name() + " is not " + t.dump());
      // Stops here so that one wrong type does not also raise enum or const faults.
      return;
    }
  }
  if (schema.contains("enum")) {
    bool ok = false;
    for (const auto& v : schema["enum"]) ok = ok || v == doc;
    if (!ok) faults->push_back(at + ": " + doc.dump() + " is not one of " + schema["enum"].dump());
  }
  if (schema.contains("const") && schema["const"] != doc)
    faults->push_back(at + ": " + doc.dump() + " is not " + schema["const"].dump());
  if (schema.contains("minimum") && doc.is_number() &&
      doc.get<double>() < schema["minimum"].get<double>())
    faults->push_back(at + ": " + doc.dump() + " is below " + schema["minimum"].dump());
  // The search matches anywhere in the string, so a pattern needs its own ^ and $ to bind all of
  // it.
  if (schema.contains("pattern") && doc.is_string() &&
      !std::regex_search(doc.get<std::string>(), std::regex(schema["pattern"].get<std::string>())))
    faults->push_back(at + ": \"" + doc.get<std::string>() + "\" does not match " +
                      schema["pattern"].get<std::string>());
  if (doc.is_object()) {
    if (schema.contains("required"))
      for (const auto& r : schema["required"])
        if (!doc.contains(r.get<std::string>()))
          faults->push_back(at + ": lacks \"" + r.get<std::string>() + "\"");
    // Without properties every member falls through to additionalProperties; where that is absent
    // too, undeclared members pass.
    const json props = schema.value("properties", json::object());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string sub = path + "/" + it.key();
      if (props.contains(it.key())) {
        check(file, props[it.key()], it.value(), sub, faults, depth + 1);
      } else if (schema.contains("additionalProperties")) {
        const json& extra = schema["additionalProperties"];
        if (extra.is_boolean()) {
          if (!extra.get<bool>()) faults->push_back(sub + ": not in the schema");
        } else {
          check(file, extra, it.value(), sub, faults, depth + 1);
        }
      }
    }
  }
  if (doc.is_array() && schema.contains("items"))
    for (size_t i = 0; i < doc.size(); ++i)
      check(file, schema["items"], doc[i], path + "/" + std::to_string(i), faults, depth + 1);
}

}  // namespace zelto_webtest
