// SPDX-License-Identifier: MIT
#include "json_writer.h"

namespace kestrim::tooling {

// Builds JSON by joining text: the typed methods of JsonObject turn their value into JSON and pass
// it to raw, which writes the key and the value. What raw and jsonArray receive is neither checked
// nor escaped, so it must be JSON already.
std::string jsonNumber(double value) {
  std::string out;
  appendJsonNumber(&out, value);
  return out;
}

std::string jsonArray(const std::vector<std::string> &values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out + "]";
}

void JsonObject::key(std::string_view name) {
  // An empty body_ marks the first key. The closing brace is added by str() to a copy, so keys can
  // still follow a call to it.
  body_ += body_.empty() ? "{" : ",";
  body_ += jsonString(name);
  body_ += ':';
}

JsonObject &JsonObject::text(std::string_view key, std::string_view value) {
  return raw(key, jsonString(value));
}

JsonObject &JsonObject::integer(std::string_view key, long long value) {
  return raw(key, std::to_string(value));
}

JsonObject &JsonObject::unsignedInteger(std::string_view key, unsigned long long value) {
  return raw(key, std::to_string(value));
}

JsonObject &JsonObject::number(std::string_view key, double value) {
  return raw(key, jsonNumber(value));
}

JsonObject &JsonObject::boolean(std::string_view key, bool value) {
  return raw(key, value ? "true" : "false");
}

JsonObject &JsonObject::raw(std::string_view name, std::string_view value) {
  key(name);
  body_.append(value);
  return *this;
}

}  // namespace kestrim::tooling
