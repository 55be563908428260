// Reading TOML text with the packaged toml++, whichever way it was built to
// report errors (exceptions or a result), so callers see one form.
#pragma once

#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace vantrel::install {

/// The document's root table, or nothing when the text is not TOML.
inline std::optional<toml::table> parseToml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (...) {
    return std::nullopt;
  }
#else
  auto r = toml::parse(text);
  if (!r) return std::nullopt;
  return std::move(r).table();
#endif
}

}  // namespace vantrel::install
