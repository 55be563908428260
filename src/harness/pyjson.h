// Pretty JSON in the exact byte form of Python's
// json.dumps(value, indent=2, ensure_ascii=False): two-space indent, ", "-free
// item separators, ": " after keys, "{}"/"[]" when empty, no final newline.
// The agents' own tools write their files this way, so our rewrites leave a
// file looking as the agent would have left it. Used by the installer.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace vantrel::pyjson {

/// The whole tree, as json.dumps would print what json.loads read.
std::string dump(const json::Value& v);

/// A number literal as Python re-prints it: integers unchanged, anything with
/// a fraction or exponent as repr(float) ("1e5" -> "100000.0", "1e400" -> "Infinity").
void writeNumber(std::string& out, std::string_view literal);

/// A string with only '"', '\\' and control characters escaped (\uXXXX in
/// lower-case hex where no short escape exists); UTF-8 passes through.
void writeString(std::string& out, std::string_view s);

}  // namespace vantrel::pyjson
