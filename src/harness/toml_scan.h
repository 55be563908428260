// How a TOML text falls into statements, for the installer's line-keeping
// edits of config.toml: table headers and key/value pairs with their key
// paths read as TOML reads keys (bare, "basic" with escapes, 'literal',
// blanks around the dots), and everything else. A value's multi-line strings,
// arrays and inline tables stay inside its statement, so a line within them
// is never taken for a header. No value is checked or converted: toml.h
// judges whether a text is TOML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::install {

/// Whole lines of the text: [begin, end) runs from a line's first byte to
/// just past the line feed that ends the statement (or to the end of the text).
struct TomlStatement {
  enum class Kind : uint8_t {
    Other,        ///< blank, comment, or a line that is neither of the others
    Header,       ///< [table] or [[array of tables]]
    KeyValue,     ///< key = value
  };
  Kind kind = Kind::Other;
  bool array = false;      ///< a header of an array of tables
  bool key_read = false;   ///< a header whose key path was read, brackets closed
  std::vector<std::string> key;  ///< the header's path, or the pair's, relative to its table
  size_t begin = 0;
  size_t end = 0;
};

/// Every statement of the text in order; together they cover it exactly. A
/// string, array or inline table still open at the end of the text leaves
/// no telling where a value stops: such a text is read line by line, each
/// line a statement of its own.
std::vector<TomlStatement> tomlStatements(std::string_view text);

}  // namespace vantrel::install
