// SPDX-License-Identifier: MIT
// JSON output of the tools and the server's State documents: numbers, arrays
// and objects, built on json_text's escaped strings (board type names come
// from the boards, so every string goes through it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace kestrim::tooling {

// The shortest decimal that reads back as value; null for NaN or infinity,
// which JSON cannot hold.
std::string jsonNumber(double value);
// [a,b,...] of JSON values already written.
std::string jsonArray(const std::vector<std::string> &values);

// Builds one object, keys in the order added.
class JsonObject {
 public:
  JsonObject &text(std::string_view key, std::string_view value);
  JsonObject &integer(std::string_view key, long long value);
  JsonObject &unsignedInteger(std::string_view key, unsigned long long value);
  JsonObject &number(std::string_view key, double value);
  JsonObject &boolean(std::string_view key, bool value);
  // value is JSON already (an array, an object).
  JsonObject &raw(std::string_view key, std::string_view value);
  std::string str() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_;
};

}  // namespace kestrim::tooling
