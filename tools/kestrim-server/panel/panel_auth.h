// SPDX-License-Identifier: MIT
// The panel's password check: HTTP basic authentication against the one
// password of the password file, whatever the user name.
#pragma once

#include <string>
#include <string_view>

class PanelAuth {
 public:
  // An empty password lets every request in.
  explicit PanelAuth(std::string password) : password_(std::move(password)) {}
  ~PanelAuth();
  PanelAuth(const PanelAuth &) = delete;
  PanelAuth &operator=(const PanelAuth &) = delete;

  bool required() const { return !password_.empty(); }
  // Whether an Authorization header's value ("Basic <base64 of user:pw>")
  // carries the password. The comparison takes the same time wherever the
  // given password first differs.
  bool accepts(std::string_view authorization) const;

 private:
  std::string password_;
};

// Decodes standard base64 (with '=' padding); false for anything else.
bool decodeBase64(std::string_view text, std::string *out);
// Equal contents, in a time that depends on the length of given alone.
bool constantTimeEquals(std::string_view given, std::string_view expected);
