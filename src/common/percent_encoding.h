// The percent-encoding of the scripting protocol's request line: each field's value is encoded
// so that it holds no blank, line end or other byte with a meaning in the line. skiff links the
// C library only, so this is written without GLib (its unit test holds it against GLib's).
#pragma once

#include <string>

// Every byte outside [A-Za-z0-9-._~:] as %XX (upper-case digits).
std::string percent_encode(const std::string& value);

// The bytes `encoded` stands for; false for a '%' not followed by two hex digits, and for a
// decoded NUL (no field carries one: binary values travel as hex).
bool percent_decode(const std::string& encoded, std::string* out);
