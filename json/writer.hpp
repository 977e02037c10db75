#pragma once
// The one way the service writes JSON: compact, no trailing line feed.
// Texts: \" \\ \b \f \n \r \t; other controls and < > & as \u00xx (lower-case hex); U+2028 and
// U+2029 as \u2028 / \u2029; each byte that is not valid UTF-8 as \ufffd; everything else,
// Chinese and '/', as it is.
// Numbers: shortest form that reads back to the same double; plain decimal for 0 and for
// magnitudes in [1e-6, 1e21), exponent form otherwise (1e+21, 1e-7).

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

void appendString(std::string& out, std::string_view text);
// The bytes appendString writes for `text`, counted without writing them.
std::size_t quotedSize(std::string_view text);
void appendNumber(std::string& out, double number);
// Generic values: object members sorted by name in byte order, each name once (its last value).
void appendValue(std::string& out, const Value& value);

std::string toJson(const Value& value);

// Writes an object member by member in the order the caller gives (records keep declaration
// order):  ObjectWriter w(out); w.key("a"); appendString(out, "x"); w.key("b"); ...; w.close();
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        appendString(out_, name);
        out_.push_back(':');
    }
    void close() { out_.push_back('}'); }

  private:
    std::string& out_;
    bool first_ = true;
};

// Writes an array element by element:  ArrayWriter a(out); a.element(); appendString(out, "x");
// a.element(); ...; a.close();
class ArrayWriter {
  public:
    explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
    // Before each element.
    void element() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    void close() { out_.push_back(']'); }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace json
