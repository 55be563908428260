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

/// The whole tree, as json.dumps would print what json.loads read. Strings
/// are json::writeEscaped's form, which is exactly what json.dumps writes
/// with ensure_ascii=False (UTF-8 passes through).
std::string dump(const json::Value& v);

/// A number literal as Python re-prints it: integers unchanged, anything with
/// a fraction or exponent as repr(float) ("1e5" -> "100000.0"), except that a
/// literal beyond a double's range is kept as written (Python's "Infinity" is
/// not JSON).
void writeNumber(std::string& out, std::string_view literal);

}  // namespace vantrel::pyjson
