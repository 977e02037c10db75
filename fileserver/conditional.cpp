#include "fileserver/conditional.hpp"

#include "common/ascii.hpp"
#include "http/http_date.hpp"

namespace fileserver {
namespace {

enum class Cond { none, isTrue, isFalse };

// Splits one entity tag ("x" or W/"x") off the front of s; empty tag when s does not start
// with a well-formed one.
std::string_view scanEntityTag(std::string_view s, std::string_view& rest) {
    s = common::trimAsciiSpace(s);
    std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            rest = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// Whether a list of entity tags holds "*" before anything malformed. No tag can match otherwise:
// this server gives its files no entity tag.
bool listHasStar(std::string_view list) {
    while (true) {
        list = common::trimAsciiSpace(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        std::string_view rest;
        if (scanEntityTag(list, rest).empty()) return false;
        list = rest;
    }
}

// Cond for "the file was not modified after the date in `header`".
Cond unmodifiedSince(std::string_view header, ModTime modified) {
    if (header.empty() || modified.isEpoch) return Cond::none;
    auto since = http::parseHttpDate(header);
    if (!since) return Cond::none;
    return modified.seconds <= *since ? Cond::isTrue : Cond::isFalse;
}

}  // namespace

ConditionOutcome evaluateConditions(const ConditionFields& f, bool safeMethod, ModTime modified) {
    Cond match = Cond::none;
    if (!f.ifMatch.empty()) match = listHasStar(f.ifMatch) ? Cond::isTrue : Cond::isFalse;
    if (match == Cond::none) match = unmodifiedSince(f.ifUnmodifiedSince, modified);
    if (match == Cond::isFalse) return {Precondition::preconditionFailed, {}};

    if (!f.ifNoneMatch.empty()) {
        if (listHasStar(f.ifNoneMatch)) {
            return {safeMethod ? Precondition::notModified : Precondition::preconditionFailed, {}};
        }
    } else if (notModifiedSince(f.ifModifiedSince, safeMethod, modified)) {
        return {Precondition::notModified, {}};
    }

    ConditionOutcome out{Precondition::proceed, f.range};
    if (!f.range.empty() && safeMethod && !f.ifRange.empty()) {
        // An entity tag never matches; a date keeps the ranges only when it is the file's time.
        std::string_view rest;
        bool keep = false;
        if (scanEntityTag(f.ifRange, rest).empty()) {
            auto date = http::parseHttpDate(f.ifRange);
            keep = date && *date == modified.seconds;
        }
        if (!keep) out.range = {};
    }
    return out;
}

bool notModifiedSince(std::string_view ifModifiedSince, bool safeMethod, ModTime modified) {
    if (!safeMethod) return false;
    return unmodifiedSince(ifModifiedSince, modified) == Cond::isTrue;
}

}  // namespace fileserver
