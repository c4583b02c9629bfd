/*
 * Parses JSON text into a variant-based value by recursive descent, with a Parser that keeps a
 * position in the text. Each parse function reports a syntax error on standard error and returns
 * what it has, often a null value, so Load always yields a value. Only too deep nesting and memory
 * exhaustion unwind, as exceptions that Load catches. Containers own their children through
 * unique_ptr, so copying a JSON deep-copies the whole tree, while moving only moves the pointers.
 */
#include "LibMisc/json.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string_view>

#include "logging/Logger.h"

namespace json {

namespace {

// Deeper documents are refused rather than risking the stack; the terminal
// sends flat objects.
constexpr std::size_t kMaxDepth = 200;

// An error line quotes no more of a number than this.
constexpr std::size_t kShownDigits = 32;

// Thrown from the nesting check so the whole recursion unwinds at once to Load; it carries the
// bracket that went too deep.
struct TooDeep {
    char opening;
};

// Each char is converted to unsigned char first, since the ctype functions take only such values
// or EOF.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// The characters that may follow a number: whitespace, a comma or a closing bracket.
bool endsNumber(char c) { return isSpace(c) || c == ',' || c == ']' || c == '}'; }

// Keys are stored with the JSON escapes written back in.
std::string escapedKey(const std::string& text)
{
    // Example: a parsed key holding a newline is stored with a backslash and n in its place, so
    // hasMember and operator[] must be given the escaped spelling. Control characters other than
    // these five stay raw.
    std::string key;
    for (char c : text) {
        switch (c) {
        case '"': key += "\\\""; break;
        case '\\': key += "\\\\"; break;
        case '\b': key += "\\b"; break;
        case '\f': key += "\\f"; break;
        case '\n': key += "\\n"; break;
        case '\r': key += "\\r"; break;
        case '\t': key += "\\t"; break;
        default: key += c;
        }
    }
    return key;
}

} // namespace

class JSON::Parser {
public:
    // Holds only a reference to the text, so it must not outlive it; Load creates and uses it
    // within one expression.
    explicit Parser(const std::string& text) : _text(text) {}

    // Depth grows by one for each object or array entered, so scalars inside a container add none.
    JSON parseValue(std::size_t depth)
    {
        skipSpace();
        if (atEnd())
            return endOfText("ERROR: Parse: ");
        // Dispatches on the first character only, and the chosen parser checks the rest, so 'n'
        // leads to parseNull even for 'nope'.
        switch (peek()) {
        case '{': return parseObject(depth + 1);
        case '[': return parseArray(depth + 1);
        case '"': return parseString();
        case 't':
        case 'f': return parseBool();
        case 'n': return parseNull();
        default:
            if (peek() == '-' || isDigit(peek()))
                return parseNumber();
            return error("ERROR: Parse: Unknown starting character '", std::string(1, peek()));
        }
    }

private:
    bool atEnd() const { return _pos >= _text.size(); }
    // Past the end the current character reads as code 0.
    char peek() const { return atEnd() ? '\0' : _text[_pos]; }
    void skipSpace()
    {
        while (!atEnd() && isSpace(_text[_pos]))
            ++_pos;
    }

    // `found` is the peer's text: escaped, so it cannot forge a journal line.
    static JSON error(const std::string& prefix, const std::string& found)
    {
        // Every error yields a null JSON; each caller decides whether to return that or what it
        // has built.
        std::cerr << prefix << kiv_proxy::printableForLog(found) << "'\n";
        return JSON();
    }
    // Text cut short: a null value, whatever was built so far is dropped.
    static JSON endOfText(const std::string& where) { return error(where + "Unexpected end of text, found '", ""); }

    JSON parseObject(std::size_t depth)
    {
        // Checked before the brace is consumed; a depth of 201 throws.
        if (depth > kMaxDepth)
            throw TooDeep {'{'};
        ++_pos;
        JSON object;
        object._value = std::make_unique<Object>();
        // The map lives behind the unique_ptr, so this reference stays valid when object is moved
        // out on return.
        Object& members = *std::get<std::unique_ptr<Object>>(object._value);
        skipSpace();
        if (peek() == '}') {
            ++_pos;
            return object;
        }
        for (;;) {
            // Keys go through parseValue, so any value is accepted as a key, and a non-string key
            // stores its value under the empty string.
            JSON key = parseValue(depth);
            skipSpace();
            if (atEnd())
                return endOfText("ERROR: Object: ");
            if (peek() != ':') {
                error("Error: Object: Expected colon, found '", std::string(1, peek()));
                // A missing colon returns the members read so far, not null.
                return object;
            }
            ++_pos;
            JSON value = parseValue(depth);
            // A repeated key keeps the last value.
            members[key.kind() == StringValue ? escapedKey(key.stringValue()) : std::string()] = std::move(value);
            skipSpace();
            if (atEnd())
                return endOfText("ERROR: Object: ");
            // The separator is consumed before it is checked, so the error line quotes it.
            const char next = _text[_pos++];
            if (next == '}')
                return object;
            if (next != ',') {
                error("ERROR: Object: Expected comma, found '", std::string(1, next));
                return object;
            }
        }
    }

    JSON parseArray(std::size_t depth)
    {
        if (depth > kMaxDepth)
            throw TooDeep {'['};
        ++_pos;
        JSON array;
        array._value = std::make_unique<Array>();
        Array& elements = *std::get<std::unique_ptr<Array>>(array._value);
        skipSpace();
        if (peek() == ']') {
            ++_pos;
            return array;
        }
        for (;;) {
            elements.push_back(parseValue(depth));
            skipSpace();
            if (atEnd())
                return endOfText("ERROR: Array: ");
            const char next = _text[_pos++];
            if (next == ']')
                return array;
            if (next != ',') {
                error("ERROR: Array: Expected ',' or ']', found '", std::string(1, next));
                // Unlike an object, a bad separator empties the array, so the caller gets an empty
                // array rather than a partial one.
                elements.clear();
                return array;
            }
        }
    }

    JSON parseString()
    {
        ++_pos;
        std::string text;
        // Any byte but a quote or backslash is copied as is, raw control characters and UTF-8
        // bytes included.
        while (!atEnd()) {
            const char c = _text[_pos++];
            if (c == '"') {
                JSON value;
                value._value = std::move(text);
                return value;
            }
            if (c != '\\') {
                text += c;
                continue;
            }
            // A backslash as the last character is treated as an unterminated string.
            if (atEnd())
                break;
            const char escaped = _text[_pos++];
            switch (escaped) {
            case '"':
            case '\\':
            case '/': text += escaped; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u':
                // Kept as written: the six characters, not decoded.
                text += "\\u";
                for (int i = 0; i < 4; ++i) {
                    if (atEnd())
                        return endOfText("ERROR: String: ");
                    if (!isHexDigit(peek())) {
                        error("ERROR: String: Expected hex character in unicode escape, found '",
                            std::string(1, peek()));
                        // A bad hex digit gives an empty string value, not null, and that digit is
                        // left unconsumed.
                        JSON empty;
                        empty._value = std::string();
                        return empty;
                    }
                    text += _text[_pos++];
                }
                break;
            default: text += '\\';
            }
        }
        // Reached when the text ends before the closing quote: a null value.
        return endOfText("ERROR: String: ");
    }

    // Consumes `word` when the text has it here; otherwise reports the next
    // `shown` characters (fewer at the end).
    bool expectWord(const std::string& word, const char* errorPrefix, std::size_t shown)
    {
        // compare clamps the length at the end of the text, so a cut-off word such as 'tru' simply
        // fails to match.
        if (_text.compare(_pos, word.size(), word) == 0) {
            _pos += word.size();
            return true;
        }
        error(errorPrefix, _text.substr(_pos, shown));
        return false;
    }

    JSON parseBool()
    {
        const bool expected = peek() == 't';
        JSON value;
        // On a mismatch the value stays null, and the next five characters are shown in the error.
        if (expectWord(expected ? "true" : "false", "ERROR: Bool: Expected 'true' or 'false', found '", 5))
            value._value = expected;
        return value;
    }

    JSON parseNull()
    {
        // The result is null whether or not the word matched; only the error line tells the two
        // cases apart.
        expectWord("null", "ERROR: Null: Expected 'null', found '", 4);
        return JSON();
    }

    // Advances over a run of digits; false when there is none.
    bool skipDigits()
    {
        const std::size_t start = _pos;
        while (!atEnd() && isDigit(_text[_pos]))
            ++_pos;
        return _pos > start;
    }

    // The JSON grammar exactly: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
    // An integer that int64_t cannot hold is kept as a double; a number that
    // not even a double can hold is refused.
    JSON parseNumber()
    {
        const std::size_t start = _pos;
        if (peek() == '-')
            ++_pos;
        // A leading 0 takes no more digits: in '012' the 1 fails endsNumber and the number is
        // refused.
        if (peek() == '0')
            ++_pos;
        else if (!skipDigits())
            return error("ERROR: Number: Expected a digit, found '", std::string(1, peek()));
        bool integer = true;
        if (peek() == '.') {
            ++_pos;
            integer = false;
            if (!skipDigits())
                return error("ERROR: Number: Expected a digit after '.', found '", std::string(1, peek()));
        }
        if (peek() == 'e' || peek() == 'E') {
            ++_pos;
            integer = false;
            if (peek() == '+' || peek() == '-')
                ++_pos;
            if (!skipDigits())
                return error("ERROR: Number: Expected a number for exponent, found '", std::string(1, peek()));
        }
        // Only a separator may follow, so '12abc' is an error rather than 12.
        if (!endsNumber(peek()))
            return error("ERROR: Number: unexpected character '", std::string(1, peek()));

        const std::string digits = _text.substr(start, _pos - start);
        JSON number;
        if (integer) {
            errno = 0;
            // strtoll sets ERANGE on overflow: 9223372036854775808, one past the int64_t maximum,
            // falls through and becomes a double.
            const long long value = std::strtoll(digits.c_str(), nullptr, 10);
            if (errno == 0) {
                number._value = static_cast<int64_t>(value);
                return number;
            }
        }
        // The C locale's decimal point is the JSON one; the service sets no other.
        errno = 0;
        const double value = std::strtod(digits.c_str(), nullptr);
        // '1e400' overflows to infinity with ERANGE and is refused; a digit string longer than 32
        // characters is cut with '...' in the error line.
        if (errno == ERANGE && std::isinf(value))
            return error("ERROR: Number: Out of range, found '",
                digits.size() <= kShownDigits ? digits : digits.substr(0, kShownDigits) + "...");
        // Below the smallest double it reads as the nearest one, 0 at worst.
        number._value = value;
        return number;
    }

    const std::string& _text;
    std::size_t _pos = 0;
};

JSON JSON::Load(const std::string& text)
{
    try {
        // Parsing stops after the first complete value; trailing text is never examined.
        return Parser(text).parseValue(0);
    } catch (const TooDeep& tooDeep) {
        std::cerr << "ERROR: Parse: Nesting deeper than " << kMaxDepth << " levels, found '" << tooDeep.opening
                  << "'\n";
    } catch (const std::bad_alloc&) {
        // A text that builds more than memory holds is refused like any other.
        std::cerr << "ERROR: Parse: Out of memory, found '"
                  << kiv_proxy::printableForLog(std::string_view(text).substr(0, 16)) << "'\n";
    }
    return JSON();
}

JSON::JSON(const JSON& other)
{
    // Objects and arrays are copied by make_unique of the pointee, whose own copy recurses element
    // by element; scalars and strings copy directly.
    std::visit(
        [this](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<Object>> || std::is_same_v<T, std::unique_ptr<Array>>)
                _value = std::make_unique<typename T::element_type>(*payload);
            else
                _value = payload;
        },
        other._value);
}

JSON::JSON(JSON&& other) noexcept = default;

JSON& JSON::operator=(const JSON& other)
{
    // Copies into a temporary and then move-assigns it, so an exception while copying leaves *this
    // unchanged.
    if (this != &other)
        *this = JSON(other);
    return *this;
}

JSON& JSON::operator=(JSON&& other) noexcept = default;

JSON::~JSON() = default;

bool JSON::hasMember(const std::string& key) const
{
    // Keys are compared in their escaped form, as escapedKey stored them.
    return kind() == ObjectValue && std::get<std::unique_ptr<Object>>(_value)->count(key) != 0;
}

JSON& JSON::operator[](const std::string& key)
{
    // Any other kind, including an array with elements, is replaced by an empty object and its
    // contents are discarded.
    if (kind() != ObjectValue)
        _value = std::make_unique<Object>();
    return (*std::get<std::unique_ptr<Object>>(_value))[key];
}

template <typename T>
const T& JSON::_payload(const char* kindName) const
{
    // There is no conversion between kinds: integerValue on a FloatValue throws, even for 2.0.
    if (const T* payload = std::get_if<T>(&_value))
        return *payload;
    throw std::logic_error(std::string("JSON value is not ") + kindName);
}

int64_t JSON::integerValue() const { return _payload<int64_t>("an integer"); }
double JSON::floatValue() const { return _payload<double>("a float"); }
bool JSON::boolValue() const { return _payload<bool>("a bool"); }
const std::string& JSON::stringValue() const { return _payload<std::string>("a string"); }

std::size_t JSON::size() const
{
    if (kind() == ObjectValue)
        return std::get<std::unique_ptr<Object>>(_value)->size();
    if (kind() == ArrayValue)
        return std::get<std::unique_ptr<Array>>(_value)->size();
    return 0;
}

// A non-array throws std::logic_error from _payload; an index past the end throws from deque::at.
const JSON& JSON::at(std::size_t index) const { return _payload<std::unique_ptr<Array>>("an array")->at(index); }

std::string quoted(const std::string& text)
{
    std::string result = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': result += "\\\""; break;
        case '\\': result += "\\\\"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
                result += escape;
            } else {
                result += c;
            }
        }
    }
    return result + "\"";
}

} // namespace json
