#include "naming/params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace naming {
namespace {

TEST(ParseNamingParams, RejectsBodiesThatAreNotOneValidRequest) {
    const std::vector<std::string> invalid = {
        "",
        "   ",
        "\xEF\xBB\xBF{}",  // byte-order mark before the object
        "{} x",            // content after the value
        "{}{}",
        "{\"lastName\":\"杨\"",  // unterminated
        "[]",                    // not an object
        "\"杨\"",
        "1",
        "{\"lastName\":1}",  // wrong types, top level
        "{\"gender\":true}",
        "{\"birthDate\":{}}",
        "{\"lastName\":[\"杨\"]}",
        "{\"wuxing\":\"金木\"}",    // a text where the list belongs
        "{\"wuxing\":[\"金\",1]}",  // a list element that is not text
        "{\"wuxing\":{}}",
        "{\"bazi\":\"甲子\"}",  // the chart block must be an object
        "{\"bazi\":[]}",
        "{\"bazi\":{\"xishen\":5}}",  // wrong type inside the chart block
        "{\"bazi\":{\"baziStr\":[\"甲子\"]}}",
        "{\"lastName\":\"杨\",\"bazi\":{\"genderTxt\":false},\"gender\":\"男\"}",
    };
    for (const std::string& body : invalid) {
        EXPECT_FALSE(parseNamingParams(body).has_value()) << body;
    }
}

TEST(ParseNamingParams, EmptyRequestsLeaveEveryFieldEmpty) {
    for (std::string body : {"{}", "null", " \t\r\n{}\n ",
                             "{\"lastName\":null,\"wuxing\":null,"
                             "\"bazi\":null}",
                             "{\"bazi\":{\"xishen\":null}}", "{\"timezone\":\"Asia/Shanghai\"}"}) {
        auto params = parseNamingParams(body);
        ASSERT_TRUE(params.has_value()) << body;
        EXPECT_EQ(params->LastName, "") << body;
        EXPECT_EQ(params->Gender, "") << body;
        EXPECT_EQ(params->BirthDate, "") << body;
        EXPECT_TRUE(params->Wuxing.empty()) << body;
        EXPECT_EQ(params->Bazi.GenderTxt, "") << body;
        EXPECT_EQ(params->Bazi.BaziStr, "") << body;
        EXPECT_EQ(params->Bazi.WuxingStr, "") << body;
        EXPECT_EQ(params->Bazi.Xishen, "") << body;
    }
}

TEST(ParseNamingParams, ReadsEveryFieldOfAFullRequest) {
    auto params = parseNamingParams(R"({
        "lastName": "杨", "gender": "男", "birthDate": "2024-03-05 08:30",
        "wuxing": ["木", "火", "土", "金", "水"], "tz": 8,
        "bazi": {"genderTxt": "乾造", "baziStr": "甲辰 丁卯 庚午 庚辰",
                 "wuxingStr": "金2 木2 水0 火2 土2", "xishen": "水木", "extra": [1]}
    })");
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->LastName, "杨");
    EXPECT_EQ(params->Gender, "男");
    EXPECT_EQ(params->BirthDate, "2024-03-05 08:30");
    EXPECT_EQ(params->Wuxing, (std::vector<std::string>{"木", "火", "土", "金", "水"}));
    EXPECT_EQ(params->Bazi.GenderTxt, "乾造");
    EXPECT_EQ(params->Bazi.BaziStr, "甲辰 丁卯 庚午 庚辰");
    EXPECT_EQ(params->Bazi.WuxingStr, "金2 木2 水0 火2 土2");
    EXPECT_EQ(params->Bazi.Xishen, "水木");
}

TEST(ParseNamingParams, MatchesNamesRegardlessOfCaseAndLetsTheLaterMemberWin) {
    auto params = parseNamingParams(R"({"LASTNAME":"李","lastname":"杨","Bazi":{"XiShen":"火"},)"
                                    R"("bazi":{"baziStr":"甲子"},"GENDER":"女","gender":null})");
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->LastName, "杨");
    EXPECT_EQ(params->Gender, "女");  // null leaves the earlier value
    // A repeated chart block overwrites only the members it names.
    EXPECT_EQ(params->Bazi.Xishen, "火");
    EXPECT_EQ(params->Bazi.BaziStr, "甲子");
}

}  // namespace
}  // namespace naming
