// The one way this program includes toml++. Its parser asserts on a few
// malformed inputs that it then reports as parse errors anyway (a control or
// non-ASCII character right after "["); a config.toml a user wrote must give
// an error, never an abort, in every build.
#pragma once

#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
