#pragma once
// The dynamically typed YAML value of stage options, inputs, devices, mounts and metadata.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace oak::recipe {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

struct Null {
  bool operator==(const Null&) const = default;
};

struct Value {
  std::variant<Null, std::string, bool, std::int64_t, double, List, Map> data;
  // For maps: false when YAML gave at least one key that is not a string (such a
  // map cannot be converted into a record; keys are kept as their text).
  bool stringKeys = true;

  Value() = default;
  Value(Null) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(bool b) : data(b) {}
  Value(std::int64_t i) : data(i) {}
  Value(int i) : data(static_cast<std::int64_t>(i)) {}
  Value(double d) : data(d) {}
  Value(List l) : data(std::move(l)) {}
  Value(Map m) : data(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<Null>(data); }
  const std::string* asString() const { return std::get_if<std::string>(&data); }
  const bool* asBool() const { return std::get_if<bool>(&data); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&data); }
  const double* asFloat() const { return std::get_if<double>(&data); }
  const List* asList() const { return std::get_if<List>(&data); }
  const Map* asMap() const { return std::get_if<Map>(&data); }
};

// The printed form of a value: lists "[a b]", maps "map[k:v ...]" in sorted key order,
// null "<nil>", booleans true/false, floats in shortest form ("1.5", "1e+06").
std::string formatValue(const Value& value);
std::string formatMap(const Map& map);
std::string formatFloat(double d);

// The kind of a value as messages name it: "a string", "a list", "null", ...
std::string kindName(const Value& value);

// A copy with every map entry whose key is "password" (any letter case) removed, at any depth.
Value withoutPasswords(const Value& value);
Map withoutPasswords(const Map& map);

}  // namespace oak::recipe
