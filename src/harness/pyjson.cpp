#include "harness/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vantrel::pyjson {

namespace {

// repr(float): shortest round-trip digits, fixed notation when the decimal
// exponent is in [-4, 16), scientific otherwise, ".0" on integral values.
void writeFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int decpt = exp10 + 1;  // digits read as 0.DIGITS x 10^decpt
  const int n = static_cast<int>(digits.size());
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char eb[16];
    int k = std::snprintf(eb, sizeof eb, "e%+03d", exp10);
    out.append(eb, static_cast<size_t>(k));
  } else if (decpt <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-decpt), '0');
    out.append(digits);
  } else if (decpt >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(decpt - n), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(decpt));
  }
}

void writeIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const json::Value& v, int depth) {
  switch (v.type) {
    case json::Type::Null: out.append("null"); break;
    case json::Type::Bool: out.append(v.boolean ? "true" : "false"); break;
    case json::Type::Number: writeNumber(out, v.text); break;
    case json::Type::String: json::writeEscaped(out, v.text); break;
    case json::Type::Array:
      if (v.items.empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        writeIndent(out, depth + 1);
        writeValue(out, v.items[i], depth + 1);
      }
      writeIndent(out, depth);
      out.push_back(']');
      break;
    case json::Type::Object:
      if (v.members.empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        writeIndent(out, depth + 1);
        json::writeEscaped(out, v.members[i].first);
        out.append(": ");
        writeValue(out, v.members[i].second, depth + 1);
      }
      writeIndent(out, depth);
      out.push_back('}');
      break;
  }
}

}  // namespace

void writeNumber(std::string& out, std::string_view literal) {
  // Python reads a literal without fraction or exponent as an int of any size
  // and prints it back digit for digit ("-0" becomes 0).
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.find_first_not_of("-0") == std::string_view::npos) {
      out.push_back('0');
      return;
    }
    out.append(literal);
    return;
  }
  const double v = std::strtod(std::string(literal).c_str(), nullptr);
  // Python would print "Infinity" here, which no JSON reader (ours, the
  // agents') accepts: keep the number as written so the file stays readable.
  if (std::isinf(v)) {
    out.append(literal);
    return;
  }
  writeFloat(out, v);
}

std::string dump(const json::Value& v) {
  std::string out;
  writeValue(out, v, 0);
  return out;
}

}  // namespace vantrel::pyjson
