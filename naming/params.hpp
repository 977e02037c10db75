#pragma once
// The naming request as the page sends it. The chart block arrives already computed; the service
// only forwards parts of it to the knowledge base and the model and echoes it back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace naming {

// The birth-chart summary. Declaration order is the order the reply echoes it in.
struct BaziData {
    std::string GenderTxt;  // genderTxt: gender as the chart shows it; echoed only
    std::string BaziStr;    // baziStr: the four pillars as one text
    std::string WuxingStr;  // wuxingStr: strength of the five elements
    std::string Xishen;     // xishen: the favourable element(s)
};

struct NamingParams {
    std::string LastName;             // lastName
    std::string Gender;               // gender, as the page words it
    std::string BirthDate;            // birthDate: accepted, not used
    std::vector<std::string> Wuxing;  // wuxing: accepted, not used
    BaziData Bazi;                    // bazi
};

// Reads a request body. Absent when the body is not one JSON value (white space may follow), or
// when any member has the wrong type. Exactly `null` is a valid, empty request.
std::optional<NamingParams> parseNamingParams(std::string_view body);

}  // namespace naming
