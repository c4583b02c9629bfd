/*
 * Parses INI text line by line into a config. Text after an unescaped '#' is dropped, '[name]'
 * opens a section, 'name = values' adds an option to it, and a '${section@option}' value is
 * replaced by a value already read. The section being read is held in an optional and added to the
 * document only when the next header or the end of input closes it, so links have to look in both
 * places. Every syntax error throws parser_exception carrying the line number.
 */
#include "config/document_reader.h"

#include <optional>
#include <string>
#include <vector>

#include "config/exception.h"
#include "config/ini_syntax.h"
#include "config/string_utils.h"

namespace inicpp {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

class document_reader {
public:
    config read(std::istream& in)
    {
        std::string line;
        while (std::getline(in, line)) {
            // Editors on other systems start a UTF-8 file with a byte-order mark.
            if (++_line_number == 1 && line.rfind(kByteOrderMark, 0) == 0)
                line.erase(0, sizeof kByteOrderMark - 1);
            _read_line(line);
        }
        // Only bad() counts as an error, because reaching end of file also sets failbit, which is
        // how the loop normally ends.
        if (in.bad())
            throw parser_exception("File reading error");
        // Without this call the last section in the file would never reach the document.
        _close_section();
        return std::move(_document);
    }

private:
    void _read_line(const std::string& raw)
    {
        const std::string line = string_utils::left_trim(raw.substr(0, syntax::find_unescaped(raw, '#')));
        if (line.empty())
            return;
        if (line[0] == '[')
            _read_header(string_utils::right_trim(line));
        else
            _read_option(line);
    }

    void _read_header(const std::string& header)
    {
        // The header was trimmed on both sides, so '[a] ' is accepted, but '[a] x' fails here;
        // '[]' passes this check and fails on the empty name below.
        if (header.back() != ']')
            _fail("Section not ended on line ");
        const std::string name = syntax::unescape(header.substr(1, header.size() - 2));
        if (name.empty())
            _fail("Section name cannot be empty on line ");
        _close_section();
        _open.emplace(name);
    }

    void _read_option(const std::string& line)
    {
        const size_t equals = syntax::find_unescaped(line, '=');
        if (equals == std::string::npos)
            _fail("Unknown element option expected on line ");
        if (!_open)
            _fail("Option not in section on line ");
        // The check is on the untrimmed text: 'Key=' fails, but 'Key= ' gets past this check.
        if (equals + 1 == line.size())
            _fail("Option value cannot be empty on line ");
        const std::string name = syntax::unescape(syntax::trim(line.substr(0, equals)));
        if (name.empty())
            _fail("Option name cannot be empty on line ");

        std::vector<std::string> values;
        for (const std::string& piece : syntax::split_values(line.substr(equals + 1)))
            values.push_back(syntax::is_link(piece) ? _resolve_link(piece) : syntax::unescape(piece));
        _open->add_option(option(name, values));
    }

    // ${section@option}: the first value of an option in the open section or
    // in a section that stands earlier in the file.
    std::string _resolve_link(const std::string& link)
    {
        // Strips the leading '${' and the trailing '}': '${Proxy@LogsDir}' gives 'Proxy@LogsDir',
        // which is then split at the first unescaped '@'.
        const std::string target = link.substr(2, link.size() - 3);
        const size_t at = syntax::find_unescaped(target, '@');
        if (at == std::string::npos || at + 1 == target.size())
            _fail("Bad format of link on line ");
        const std::string section_name = syntax::unescape(target.substr(0, at));
        const std::string option_name = syntax::unescape(target.substr(at + 1));
        if (section_name.empty())
            _fail("Section name in link cannot be empty on line ");

        const section* linked = nullptr;
        // The open section is checked first because it is not in _document yet; a section later in
        // the file cannot be linked, since it has not been read.
        if (_open && _open->get_name() == section_name)
            linked = &*_open;
        else if (_document.contains(section_name))
            linked = &_document[section_name];
        else
            _fail("Bad link on line ");
        if (!linked->contains(option_name))
            _fail("Option name in link not found on line ");
        return (*linked)[option_name].get<string_ini_t>();
    }

    void _close_section()
    {
        if (_open)
            _document.add_section(*_open);
        _open.reset();
    }

    [[noreturn]] void _fail(const std::string& message) const
    {
        throw parser_exception(message + std::to_string(_line_number));
    }

    config _document;
    // Empty before the first header, so an option there fails with "Option not in section".
    std::optional<section> _open;
    // Incremented before each line is handled, so it counts from 1 and an error names the line
    // just read.
    size_t _line_number = 0;
};

} // namespace

config read_document(std::istream& in) { return document_reader().read(in); }

} // namespace inicpp
