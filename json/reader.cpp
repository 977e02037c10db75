#include "json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "json/utf8.hpp"

namespace json {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// Value of the four hex digits of a \u escape starting at text[i] ('\\'), or -1.
long escapeUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = common::hexValue(text[k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The grammar rejects two things our semantics accept, so they are rewritten before parsing,
// keeping every byte offset (error texts point into the caller's text):
// - a \u escape of a surrogate that is not part of a high-low pair reads as U+FFFD;
// - an exponent too long for the grammar's int counter becomes the same number of digits with
//   value 999999999, which still overflows or underflows exactly like the original.
// String boundaries are tracked lexically; where that goes wrong the text is invalid before that
// point anyway, and the rewrite only ever replaces hex digits with hex digits and digits with
// digits.
class Rewriter {
  public:
    explicit Rewriter(std::string_view text) : text_(text) {}

    std::string_view run() {
        if (!mayNeedRewrite()) return text_;
        bool inString = false;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            const char c = text_[i];
            if (inString) {
                if (c == '"') {
                    inString = false;
                } else if (c == '\\') {
                    i = escape(i);
                }
            } else if (c == '"') {
                inString = true;
            } else if ((c == 'e' || c == 'E') && i > 0 && common::isAsciiDigit(text_[i - 1])) {
                exponent(i + 1);
            }
        }
        return copy_.empty() ? text_ : std::string_view(copy_);
    }

  private:
    // Most texts hold no escape and no exponent at all: a quick look saves the byte-wise walk.
    bool mayNeedRewrite() const {
        if (text_.find('\\') != std::string_view::npos) return true;
        for (const char e : {'e', 'E'}) {
            for (std::size_t i = text_.find(e); i != std::string_view::npos;
                 i = text_.find(e, i + 1)) {
                if (i > 0 && common::isAsciiDigit(text_[i - 1])) return true;
            }
        }
        return false;
    }

    // Handles the escape at text_[i] == '\\'; returns the index of its last byte.
    std::size_t escape(std::size_t i) {
        const long unit = escapeUnit(text_, i);
        if (unit < 0) return i + 1;  // \" \\ \n ..., or a malformed escape the parser rejects
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long next = escapeUnit(text_, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) return i + 11;
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) replace(i + 2, "fffd");
        return i + 5;
    }

    void exponent(std::size_t i) {
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
        std::size_t end = i;
        while (end < text_.size() && common::isAsciiDigit(text_[end])) ++end;
        std::size_t first = i;
        while (first < end && text_[first] == '0') ++first;
        if (end - first <= 9) return;
        replace(i, std::string(end - i - 9, '0') + "999999999");
    }

    void replace(std::size_t at, std::string_view with) {
        if (copy_.empty()) copy_ = std::string(text_);
        copy_.replace(at, with.size(), with);
    }

    std::string_view text_;
    std::string copy_;
};

// Builds a Value from the parser's events, with an explicit stack instead of recursion. The items
// of every open container wait on one shared stack until the container closes, which then takes
// them with a single allocation of the right size.
class Builder {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    enum class Last { nothing, open, key, value };

    // The stacks are the calling thread's, kept from one document to the next (a parse never
    // suspends, so one thread parses one document at a time): a request body costs no
    // allocation for them, and no large allocation that would make malloc sort its free lists.
    Builder()
        : scratch_(Scratch::mine()),
          open_(scratch_.open),
          items_(scratch_.items),
          keys_(scratch_.keys) {
        scratch_.clear();
    }
    ~Builder() { scratch_.release(); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        open(true);
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) {
        open(false);
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

    bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        utf8::sanitize(text_);
        keys_.push_back(std::move(text_));
        text_.clear();
        last_ = Last::key;
        return true;
    }
    bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        utf8::sanitize(text_);
        slot().data = std::move(text_);
        text_.clear();
        return true;
    }

    bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view part, boost::json::error_code& ec) {
        return number(part, 0.0, ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view part, boost::json::error_code& ec) {
        return number(part, 0.0, ec);
    }
    bool on_double(double approx, boost::json::string_view part, boost::json::error_code& ec) {
        return number(part, approx, ec);
    }

    bool on_bool(bool b, boost::json::error_code&) {
        slot().data = b;
        return true;
    }
    bool on_null(boost::json::error_code&) {
        slot();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

    Value takeResult() { return std::move(result_); }
    bool numberOutOfRange() const { return numberOutOfRange_; }
    Last last() const { return last_; }
    bool atTopLevel() const { return open_.empty(); }
    bool inArray() const { return !open_.empty() && !open_.back().isObject; }

  private:
    // The grammar's own conversion is not correctly rounded; the digits are converted again.
    // Its approximation still tells an overflow (infinite or huge) from an underflow (tiny).
    bool number(boost::json::string_view part, double approx, boost::json::error_code& ec) {
        number_.append(part.data(), part.size());
        double d = 0.0;
        const char* first = number_.data();
        const char* last = first + number_.size();
        const auto [ptr, err] = std::from_chars(first, last, d);
        if (err == std::errc::result_out_of_range) {
            if (std::isinf(approx) || std::fabs(approx) >= 1.0) {
                numberOutOfRange_ = true;
                ec = boost::json::error::exponent_overflow;
                return false;
            }
            d = number_.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc() || ptr != last) {
            ec = boost::json::error::syntax;  // cannot happen for text the grammar accepted
            return false;
        }
        number_.clear();
        slot().data = d;
        return true;
    }

    void open(bool isObject) {
        open_.push_back(Open{isObject, items_.size()});
        last_ = Last::open;
    }

    bool close() {
        const Open done = open_.back();
        open_.pop_back();
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(done.firstItem);
        const std::size_t count = items_.size() - done.firstItem;
        Value container;
        if (done.isObject) {
            Object object;
            object.reserve(count);
            const auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(count);
            for (std::size_t i = 0; i < count; ++i) {
                object.push_back(Member{std::move(firstKey[static_cast<std::ptrdiff_t>(i)]),
                                        std::move(first[static_cast<std::ptrdiff_t>(i)])});
            }
            keys_.erase(firstKey, keys_.end());
            container.data = std::move(object);
        } else {
            container.data =
                Array(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
        }
        items_.erase(first, items_.end());
        slot() = std::move(container);
        return true;
    }

    // The place of the next value (null until set): the result, or the next item of the
    // innermost open container.
    Value& slot() {
        last_ = Last::value;
        if (open_.empty()) return result_;
        return items_.emplace_back();
    }

    struct Open {
        bool isObject;
        std::size_t firstItem;  // index in items_ of this container's first item
    };
    struct Scratch {
        std::vector<Open> open;
        std::vector<Value> items;
        std::vector<std::string> keys;

        static Scratch& mine() {
            thread_local Scratch scratch;
            return scratch;
        }
        void clear() {
            open.clear();
            items.clear();
            keys.clear();
        }
        // Emptied after each document; storage a big one grew is given back.
        void release() {
            clear();
            constexpr std::size_t kKept = 256;
            if (open.capacity() > kKept) std::vector<Open>().swap(open);
            if (items.capacity() > kKept) std::vector<Value>().swap(items);
            if (keys.capacity() > kKept) std::vector<std::string>().swap(keys);
        }
    };
    Scratch& scratch_;
    std::vector<Open>& open_;
    std::vector<Value>& items_;       // items of the open containers, innermost last
    std::vector<std::string>& keys_;  // names of the open objects' items, innermost last
    std::string text_;
    std::string number_;
    Value result_;
    Last last_ = Last::nothing;
    bool numberOutOfRange_ = false;
};

std::string quoteChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return c == '\'' ? "'\\''" : std::string{'\'', c, '\''};
    static constexpr char hex[] = "0123456789abcdef";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

enum class Lexical { outside, inString, inEscape };

// Where text[offset] lies, judged by string boundaries only.
Lexical lexicalPlace(std::string_view text, std::size_t offset) {
    bool inString = false;
    for (std::size_t i = 0; i < offset; ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
        } else if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            const std::size_t escapeEnd =
                (i + 1 < text.size() && text[i + 1] == 'u') ? i + 5 : i + 1;
            if (offset <= escapeEnd) return Lexical::inEscape;
            i = escapeEnd;
        }
    }
    return inString ? Lexical::inString : Lexical::outside;
}

bool isTokenChar(char c) {
    return common::isAsciiDigit(c) || common::isAsciiAlpha(c) || c == '.' || c == '+' || c == '-';
}

// Describes where reading stopped, in the reader's own words.
std::string describeSyntaxError(std::string_view text, std::size_t offset, const Builder& b) {
    if (offset >= text.size()) return std::string(kEndOfInput);
    const std::string what = "invalid character " + quoteChar(text[offset]) + " ";
    switch (lexicalPlace(text, offset)) {
        case Lexical::inEscape:
            return what + "in string escape code";
        case Lexical::inString:
            return what + "in string literal";
        case Lexical::outside:
            break;
    }
    // The grammar reports a broken keyword at its first letter.
    for (const std::string_view keyword : {"true", "false", "null"}) {
        if (text[offset] != keyword.front()) continue;
        std::size_t k = 1;
        while (k < keyword.size() && offset + k < text.size() && text[offset + k] == keyword[k]) {
            ++k;
        }
        if (k == keyword.size()) break;
        if (offset + k == text.size()) return std::string(kEndOfInput);
        return "invalid character " + quoteChar(text[offset + k]) + " in literal " +
               std::string(keyword) + " (expecting " + quoteChar(keyword[k]) + ")";
    }
    // Inside an unfinished number or literal (a finished one ends in a digit or is a keyword).
    std::size_t start = offset;
    while (start > 0 && isTokenChar(text[start - 1])) --start;
    if (start < offset) {
        const std::string_view token = text.substr(start, offset - start);
        const bool numeric = common::isAsciiDigit(token.front()) || token.front() == '-';
        if (numeric && !common::isAsciiDigit(token.back())) return what + "in numeric literal";
        if (!numeric && token != "true" && token != "false" && token != "null") {
            return what + "in literal";
        }
    }
    std::size_t before = offset;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t' ||
                          text[before - 1] == '\r' || text[before - 1] == '\n')) {
        --before;
    }
    const char prev = before > 0 ? text[before - 1] : '\0';
    if (b.atTopLevel()) {
        return what + (b.last() == Builder::Last::value ? "after top-level value"
                                                        : "looking for beginning of value");
    }
    if (b.inArray()) {
        return what + (b.last() == Builder::Last::open || prev == ','
                           ? "looking for beginning of value"
                           : "after array element");
    }
    switch (b.last()) {
        case Builder::Last::key:
            return what + (prev == ':' ? "looking for beginning of value" : "after object key");
        case Builder::Last::value:
            if (prev != ',') return what + "after object key:value pair";
            [[fallthrough]];
        default:
            return what + "looking for beginning of object key string";
    }
}

ReadResult read(std::string_view original, bool whole) {
    Rewriter rewriter(original);
    const std::string_view text = rewriter.run();

    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<Builder> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);

    ReadResult result;
    if (ec) {
        const Builder& b = parser.handler();
        if (ec == boost::json::error::too_deep) {
            result.error = "exceeded max depth";
        } else if (b.numberOutOfRange() || ec == boost::json::error::exponent_overflow) {
            result.error = "number out of range";
        } else if (ec == boost::json::error::incomplete) {
            result.error = std::string(kEndOfInput);
        } else {
            result.error = describeSyntaxError(text, used, b);
        }
        return result;
    }
    if (whole && used < text.size()) {
        result.error = "invalid character " + quoteChar(text[used]) + " after top-level value";
        return result;
    }
    result.value = parser.handler().takeResult();
    return result;
}

}  // namespace

ReadResult readWhole(std::string_view text) { return read(text, true); }

ReadResult readFirst(std::string_view text) { return read(text, false); }

}  // namespace json
