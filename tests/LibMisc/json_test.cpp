/*
 * Tests JSON::Load and JSON values. Load never throws on bad text: it prints a single error line
 * on standard error and returns whatever it had built, so expectLoads captures stderr around the
 * call and compares it exactly. Each case then checks the kind of the result and runs an optional
 * check. The suites cover accepted values, syntax errors, text cut short, the nesting limit, the
 * number grammar (int64_t range with a double fallback), and indexing and copying of values.
 */
#include "LibMisc/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

using json::JSON;

namespace {

// errors must match the captured text exactly, including the newline; an empty string means no
// error was printed. check may be null, and then only the kind is compared.
struct LoadCase {
    std::string text;
    JSON::ValueKind kind;
    std::string errors; // expected standard error output
    std::function<void(JSON&)> check;
};

void expectLoads(const LoadCase& c)
{
    // Each CaptureStderr must be paired with GetCapturedStderr before the next capture starts, so
    // the capture surrounds exactly one Load.
    testing::internal::CaptureStderr();
    JSON value = JSON::Load(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors) << c.text;
    EXPECT_EQ(value.kind(), c.kind) << c.text;
    if (c.check)
        c.check(value);
}

void expectMember(JSON& value, const char* key, JSON::ValueKind kind)
{
    // A fatal assertion returns only from this helper. It stops before operator[], which would add
    // the missing key (see the indexing test) instead of just reporting its absence.
    ASSERT_TRUE(value.hasMember(key)) << key;
    EXPECT_EQ(value[key].kind(), kind) << key;
}

TEST(JsonLoad, Values)
{
    const LoadCase cases[] = {
        {R"({"confirmation_timeout": 3000})", JSON::ObjectValue, "",
            [](JSON& v) {
                expectMember(v, "confirmation_timeout", JSON::IntegerValue);
                EXPECT_EQ(v["confirmation_timeout"].integerValue(), 3000);
            }},
        {R"({"confirmation_timeout": 3000.0})", JSON::ObjectValue, "",
            [](JSON& v) { expectMember(v, "confirmation_timeout", JSON::FloatValue); }},
        {R"({"confirmation_timeout": "3000"})", JSON::ObjectValue, "",
            [](JSON& v) { expectMember(v, "confirmation_timeout", JSON::StringValue); }},
        {" \n\t[1, true, false, null] trailing", JSON::ArrayValue, "",
            [](JSON& v) {
                ASSERT_EQ(v.size(), 4u);
                EXPECT_TRUE(v.at(1).boolValue());
                EXPECT_EQ(v.at(3).kind(), JSON::NullValue);
            }},
        {R"({"a": 1, "a": 2})", JSON::ObjectValue, "", [](JSON& v) { EXPECT_EQ(v["a"].integerValue(), 2); }},
        {R"({"a\nb\"": {}})", JSON::ObjectValue, "", [](JSON& v) { EXPECT_TRUE(v.hasMember("a\\nb\\\"")); }},
        {R"("\u0041")", JSON::StringValue, "", [](JSON& v) { EXPECT_EQ(v.stringValue(), "\\u0041"); }},
        {R"("\"\\\/\b\f\n\r\t\q")", JSON::StringValue, "",
            [](JSON& v) { EXPECT_EQ(v.stringValue(), "\"\\/\b\f\n\r\t\\"); }},
        {"1e2 ", JSON::FloatValue, "", [](JSON& v) { EXPECT_DOUBLE_EQ(v.floatValue(), 100.0); }},
        {"25e-1,", JSON::FloatValue, "", [](JSON& v) { EXPECT_DOUBLE_EQ(v.floatValue(), 2.5); }},
        {"-12.5}", JSON::FloatValue, "", [](JSON& v) { EXPECT_DOUBLE_EQ(v.floatValue(), -12.5); }},
    };
    for (const auto& c : cases)
        expectLoads(c);
}

TEST(JsonLoad, SyntaxErrorsPrintALineAndYieldWhatWasBuilt)
{
    // Only the case's check shows what survives an error. The object with a missing comma keeps
    // the two members read before it, while the array comes back empty. Bytes that cannot be
    // printed are shown as \xHH escapes, for example \x1b as '\x1B'.
    const LoadCase cases[] = {
        {R"({"a" 1})", JSON::ObjectValue, "Error: Object: Expected colon, found '1'\n",
            [](JSON& v) { EXPECT_EQ(v.size(), 0u); }},
        {R"({"a": 1, "b": 2 "c"})", JSON::ObjectValue, "ERROR: Object: Expected comma, found '\"'\n",
            [](JSON& v) { EXPECT_EQ(v.size(), 2u); }},
        {"[1, 2 3]", JSON::ArrayValue, "ERROR: Array: Expected ',' or ']', found '3'\n",
            [](JSON& v) { EXPECT_EQ(v.size(), 0u); }},
        {"12x", JSON::NullValue, "ERROR: Number: unexpected character 'x'\n", nullptr},
        {"5", JSON::NullValue, "ERROR: Number: unexpected character '\\x00'\n", nullptr},
        {"trux]", JSON::NullValue, "ERROR: Bool: Expected 'true' or 'false', found 'trux]'\n", nullptr},
        {"fal", JSON::NullValue, "ERROR: Bool: Expected 'true' or 'false', found 'fal'\n", nullptr},
        {"nil", JSON::NullValue, "ERROR: Null: Expected 'null', found 'nil'\n", nullptr},
        {"@", JSON::NullValue, "ERROR: Parse: Unknown starting character '@'\n", nullptr},
        // The peer's bytes cannot end the line and forge the next one.
        {"\x1b", JSON::NullValue, "ERROR: Parse: Unknown starting character '\\x1B'\n", nullptr},
        {R"("\u00zz")", JSON::StringValue, "ERROR: String: Expected hex character in unicode escape, found 'z'\n",
            [](JSON& v) { EXPECT_EQ(v.stringValue(), ""); }},
    };
    for (const auto& c : cases)
        expectLoads(c);
}

// Every prefix ends as a null value, even one cut inside an object or array. One text can print
// several error lines, so only the final line is compared.
TEST(JsonLoad, TextCutShortStopsWithANullValue)
{
    const struct {
        std::string text;
        std::string lastError;
    } cases[] = {
        {"", "ERROR: Parse: Unexpected end of text, found ''\n"},
        {"\"abc", "ERROR: String: Unexpected end of text, found ''\n"},
        {"\"abc\\", "ERROR: String: Unexpected end of text, found ''\n"},
        {"\"\\u00", "ERROR: String: Unexpected end of text, found ''\n"},
        {"{", "ERROR: Object: Unexpected end of text, found ''\n"},
        {"{\"a\"", "ERROR: Object: Unexpected end of text, found ''\n"},
        {"{\"a\": [1, \"x\"", "ERROR: Object: Unexpected end of text, found ''\n"},
        {"[1,", "ERROR: Array: Unexpected end of text, found ''\n"},
        {"[[[", "ERROR: Array: Unexpected end of text, found ''\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const JSON value = JSON::Load(c.text);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value.kind(), JSON::NullValue) << c.text;
        // Checking the size first guards substr. If errors were shorter, errors.size() -
        // lastError.size() would wrap to a huge start and substr would throw out_of_range.
        ASSERT_GE(errors.size(), c.lastError.size()) << c.text;
        EXPECT_EQ(errors.substr(errors.size() - c.lastError.size()), c.lastError) << c.text;
    }
}

TEST(JsonLoad, DeepNestingIsRefusedInsteadOfExhaustingTheStack)
{
    testing::internal::CaptureStderr();
    // 100000 brackets would recurse that deep. Parsing stops at the 201st level and prints the
    // bracket found there.
    const JSON value = JSON::Load(std::string(100000, '['));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Parse: Nesting deeper than 200 levels, found '['\n");
    EXPECT_EQ(value.kind(), JSON::NullValue);
    // Exactly 200 levels still parse. The closing brackets end the innermost value, so no trailing
    // character is needed.
    EXPECT_EQ(JSON::Load(std::string(200, '[') + std::string(200, ']')).kind(), JSON::ArrayValue);
}

// Every form the JSON grammar allows is read; Load never throws, whatever the number.
TEST(JsonLoad, NumbersFollowTheJsonGrammar)
{
    // These build check functions that capture the expected value, so each case row stays one
    // line.
    const auto integer = [](int64_t expected) {
        return [expected](JSON& v) { EXPECT_EQ(v.integerValue(), expected); };
    };
    const auto real = [](double expected) {
        return [expected](JSON& v) { EXPECT_DOUBLE_EQ(v.floatValue(), expected); };
    };
    // A fraction 5000 digits long must still come back as the nearest double to 1/3.
    const std::string longFraction = "0." + std::string(5000, '3');
    // The int64_t bounds load as integers; one past INT64_MAX, or any longer integer, becomes the
    // nearest double. -0 stays an integer and -0.0 a float. 1e-400 becomes 0.0 with no error,
    // while 1e999 below is reported as out of range.
    const LoadCase cases[] = {
        {"0 ", JSON::IntegerValue, "", integer(0)},
        {"-0 ", JSON::IntegerValue, "", integer(0)},
        {"-9223372036854775808 ", JSON::IntegerValue, "", integer(INT64_MIN)},
        {"9223372036854775807 ", JSON::IntegerValue, "", integer(INT64_MAX)},
        // Beyond int64_t: kept as the nearest double.
        {"9223372036854775808 ", JSON::FloatValue, "", real(9223372036854775808.0)},
        {"-99999999999999999999 ", JSON::FloatValue, "", real(-1e20)},
        {"1" + std::string(300, '0') + " ", JSON::FloatValue, "", real(1e300)},
        {longFraction + " ", JSON::FloatValue, "", real(1.0 / 3)},
        {"0.5e-3 ", JSON::FloatValue, "", real(0.0005)},
        {"-0.0 ", JSON::FloatValue, "", real(0.0)},
        {"1E+5 ", JSON::FloatValue, "", real(1e5)},
        {"1e+5 ", JSON::FloatValue, "", real(1e5)},
        {"1E-2 ", JSON::FloatValue, "", real(0.01)},
        {"12e0 ", JSON::FloatValue, "", real(12.0)},
        {"1e-400 ", JSON::FloatValue, "", real(0.0)}, // below the smallest double
    };
    for (const auto& c : cases)
        EXPECT_NO_THROW(expectLoads(c)) << c.text;

    // Leading zeros, a leading '.' or '+', a '.' with no digit after it, and an exponent with no
    // digits are all rejected. An out-of-range number is quoted only up to 32 characters followed
    // by "...": "-1" plus 30 zeros is 32 characters.
    const struct {
        std::string text;
        std::string error;
    } invalid[] = {
        {"01 ", "ERROR: Number: unexpected character '1'\n"},
        {"-01 ", "ERROR: Number: unexpected character '1'\n"},
        {".5 ", "ERROR: Parse: Unknown starting character '.'\n"},
        {"+1 ", "ERROR: Parse: Unknown starting character '+'\n"},
        {"1. ", "ERROR: Number: Expected a digit after '.', found ' '\n"},
        {"1.e5 ", "ERROR: Number: Expected a digit after '.', found 'e'\n"},
        {"-", "ERROR: Number: Expected a digit, found '\\x00'\n"},
        {"--1 ", "ERROR: Number: Expected a digit, found '-'\n"},
        {"-. ", "ERROR: Number: Expected a digit, found '.'\n"},
        {"1e", "ERROR: Number: Expected a number for exponent, found '\\x00'\n"},
        {"1e+ ", "ERROR: Number: Expected a number for exponent, found ' '\n"},
        {"1e+-2 ", "ERROR: Number: Expected a number for exponent, found '-'\n"},
        {"1-2]", "ERROR: Number: unexpected character '-'\n"},
        {"0x1F ", "ERROR: Number: unexpected character 'x'\n"},
        {"1e999 ", "ERROR: Number: Out of range, found '1e999'\n"},
        {"-1" + std::string(400, '0') + " ",
            "ERROR: Number: Out of range, found '-1" + std::string(30, '0') + "...'\n"},
    };
    for (const auto& c : invalid)
        EXPECT_NO_THROW(expectLoads({c.text, JSON::NullValue, c.error, nullptr})) << c.text;

    // Inside an object the member is null and the object is still read.
    EXPECT_NO_THROW(expectLoads({R"({"confirmation_timeout": -, "b": 1})", JSON::ObjectValue,
        "ERROR: Number: Expected a digit, found ','\n", [](JSON& v) {
            // The member with the bad number is stored as null, and reading continues past it to
            // "b".
            expectMember(v, "confirmation_timeout", JSON::NullValue);
            expectMember(v, "b", JSON::IntegerValue);
        }}));
}

TEST(JsonValue, IndexingMakesAnObjectAndCopiesAreDeep)
{
    // Indexing a value loaded as an array with a string key turns it into an object, which is what
    // the kind check confirms.
    JSON value = JSON::Load("[1] ");
    value["k"]["inner"] = JSON::Load("7 ");
    EXPECT_EQ(value.kind(), JSON::ObjectValue);

    // The copy is deep: changing its nested "inner" to 8 leaves the original's 7 unchanged.
    JSON copy = value;
    copy["k"]["inner"] = JSON::Load("8 ");
    EXPECT_EQ(value["k"]["inner"].integerValue(), 7);
    EXPECT_EQ(copy["k"]["inner"].integerValue(), 8);
    // hasMember only looks: it adds nothing, unlike operator[].
    EXPECT_FALSE(copy["k"].hasMember("absent"));
    // Asking an object for its integer throws std::logic_error rather than returning a default.
    EXPECT_THROW(copy["k"].integerValue(), std::logic_error);
}

} // namespace
