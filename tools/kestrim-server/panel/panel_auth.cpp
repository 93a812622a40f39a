// SPDX-License-Identifier: MIT
#include "panel_auth.h"

#include <strings.h>

namespace {

// Maps A-Z to 0-25, a-z to 26-51 and 0-9 to 52-61. '=' gives -1, since the decoder deals with
// padding itself.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void wipe(std::string *text) {
  // Through volatile the writes must happen; otherwise the compiler could drop them, as the text
  // is not read again.
  volatile char *bytes = text->data();
  for (size_t i = 0; i < text->size(); ++i) bytes[i] = '\0';
  text->clear();
}

}  // namespace

PanelAuth::~PanelAuth() {
  wipe(&password_);
}

bool decodeBase64(std::string_view text, std::string *out) {
  // Padding is required, so a length of 5 fails, while empty text succeeds with empty output.
  if (text.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // Padding only at the end of the last group, at most two.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      // Refuses a character after padding, as in "ab=c".
      if (padding > 0) return false;
      values[k] = base64Value(c);
      if (values[k] < 0) return false;
    }
    // "TWE=" gives 19, 22, 4 and 0, joined to 0x4D6100; with one padding sign, the first two
    // bytes, "Ma", are kept.
    const unsigned group =
        (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
        (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    out->push_back(static_cast<char>(group >> 16));
    if (padding < 2) out->push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out->push_back(static_cast<char>(group & 0xFF));
  }
  return true;
}

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // Also keeps the modulo below from dividing by zero.
  if (expected.empty()) return given.empty();
  // Every byte of given is compared, against expected repeated, so the time
  // says nothing about where they differ or how long expected is.
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i]) ^
                  static_cast<unsigned char>(expected[i % expected.size()]);
  return difference == 0;
}

bool PanelAuth::accepts(std::string_view authorization) const {
  if (!required()) return true;
  constexpr std::string_view SCHEME = "Basic ";
  // The length test comes first, so that the comparison stays inside the header. The scheme
  // matches in either case.
  if (authorization.size() <= SCHEME.size() ||
      strncasecmp(authorization.data(), SCHEME.data(), SCHEME.size()) != 0)
    return false;
  std::string_view encoded = authorization.substr(SCHEME.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  std::string credentials;
  if (!decodeBase64(encoded, &credentials)) return false;
  // The first colon ends the user name, which is ignored; "me:a:b" gives the password "a:b".
  const size_t colon = credentials.find(':');
  bool ok = false;
  if (colon != std::string::npos)
    ok = constantTimeEquals(std::string_view(credentials).substr(colon + 1), password_);
  // Must follow the comparison, whose view points into this string.
  wipe(&credentials);
  return ok;
}
