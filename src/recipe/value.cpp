/*
 * Renders dynamically typed values as text and copies them with their password entries left out.
 * formatValue and formatMap call each other, so nested lists and maps are printed depth first, and
 * the two withoutPasswords overloads recurse the same way. Strings are printed bare, so the string
 * "1" and the integer 1 look alike in the output.
 */
#include "recipe/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"

namespace oak::recipe {

std::string formatFloat(double d) {
  // Shortest round-trip digits; exponent form below 1e-4 and from 1e6 on, as the option dumps always read.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // For 1500000 the scientific text is "1.5e+06", so mant is "1.5" and exp is 6.
  auto ePos = sci.find('e');
  std::string mant = sci.substr(0, ePos);
  int exp = std::atoi(sci.c_str() + ePos + 1);
  // The limits are tested on the decimal exponent: 100000 (exp 5) prints as "100000", 1000000 (exp
  // 6) as "1e+06", and 0.0001 (exp -4) stays in fixed form.
  if (exp < -4 || exp >= 6) {
    std::string e = fmt::format("{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + "e" + e;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string formatMap(const Map& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + formatValue(v);
  }
  return out + "]";
}

std::string formatValue(const Value& value) {
  struct Visitor {
    std::string operator()(const Null&) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatFloat(d); }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += " ";
        out += formatValue(l[i]);
      }
      return out + "]";
    }
    std::string operator()(const Map& m) const { return formatMap(m); }
  };
  return std::visit(Visitor{}, value.data);
}

Map withoutPasswords(const Map& map) {
  Map out;
  for (const auto& [k, v] : map) {
    if (base::toLower(k) == "password") continue;
    out.emplace(k, withoutPasswords(v));
  }
  return out;
}

Value withoutPasswords(const Value& value) {
  if (const auto* m = value.asMap()) {
    Value v(withoutPasswords(*m));
    // The constructor from a Map leaves stringKeys at true, so the flag has to be carried over by
    // hand.
    v.stringKeys = value.stringKeys;
    return v;
  }
  if (const auto* l = value.asList()) {
    List out;
    out.reserve(l->size());
    for (const auto& item : *l) out.push_back(withoutPasswords(item));
    return Value(std::move(out));
  }
  return value;
}

std::string kindName(const Value& v) {
  // The accessors return pointers, so a false boolean or a zero is still recognised by its type.
  if (v.isNull()) return "null";
  if (v.asString()) return "a string";
  if (v.asBool()) return "a boolean";
  if (v.asInt()) return "an integer";
  if (v.asFloat()) return "a number";
  if (v.asList()) return "a list";
  return "a mapping";
}

}  // namespace oak::recipe
