#pragma once
// The two texts handed to the model channel for every AI-mode naming request.

#include <string>
#include <string_view>

#include "naming/params.hpp"

namespace naming {

// The naming rules and the answer format, sent unchanged with every request. Nine paragraphs,
// one per line; the last is the example answer, a JSON array laid out over several lines.
extern const std::string_view kSystemPrompt;

// The request's values under Chinese labels, and the recalled candidates when there are any (a
// non-empty candidate text, even a lone line feed, selects the longer template). Values are
// inserted as they came: no trimming, no escaping.
std::string composeUserPrompt(const NamingParams& params, std::string_view candidates);

// What the knowledge base is asked for: "姓氏 <LastName>, 喜用五行 <Xishen>", values as they came.
std::string knowledgeBaseQuery(const NamingParams& params);

}  // namespace naming
