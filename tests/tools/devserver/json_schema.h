// A JSON Schema validator for the subset the web view's schemas use: type,
// properties, required, additionalProperties, items, enum, const, minimum,
// pattern and $ref (to "#/$defs/NAME", "FILE" or "FILE#/$defs/NAME" in the
// same directory). A keyword outside the subset is an error, so a schema
// never passes by being half read. For tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelto_webtest {

class SchemaSet {
 public:
  explicit SchemaSet(std::string dir);  // where the *.schema.json files are
  // The faults of doc against the schema in file, each "PATH: what"; empty when valid.
  std::vector<std::string> validate(const std::string& file, const nlohmann::json& doc);

 private:
  const nlohmann::json& load(const std::string& file);
  void check(const std::string& file, const nlohmann::json& schema, const nlohmann::json& doc,
             const std::string& path, std::vector<std::string>* faults, int depth);

  std::string dir_;
  std::map<std::string, nlohmann::json> files_;
};

}  // namespace zelto_webtest
