/*
 * Converts UTF-8 text to code page 866 one character at a time. toCp866 decodes each multi-byte
 * sequence to a code point and cp866Byte maps it to a byte. A sequence that is malformed, or whose
 * character falls outside the Cyrillic ranges handled, becomes one '?'.
 */
#include "tools/terminal-sim/Cp866.h"

namespace terminal_sim {

namespace {

char cp866Byte(unsigned long codePoint)
{
    // Worked example: 'Б' is U+0411, giving 0x80 + 1 = 0x81; 'р' is U+0440 and starts the second
    // block at 0xE0.
    if (codePoint >= 0x0410 && codePoint <= 0x043F) // А to п
        return static_cast<char>(0x80 + (codePoint - 0x0410));
    if (codePoint >= 0x0440 && codePoint <= 0x044F) // р to я
        return static_cast<char>(0xE0 + (codePoint - 0x0440));
    if (codePoint == 0x0401) // Ё
        return static_cast<char>(0xF0);
    if (codePoint == 0x0451) // ё
        return static_cast<char>(0xF1);
    return '?';
}

} // namespace

std::string toCp866(const std::string& utf8)
{
    std::string text;
    text.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++at;
            continue;
        }
        // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) counts
        // as length 1 and becomes '?'.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        unsigned long codePoint = length == 1 ? 0 : lead & (0x7F >> length);
        std::size_t next = at + 1;
        for (; next < at + length && next < utf8.size(); ++next) {
            const auto byte = static_cast<unsigned char>(utf8[next]);
            if ((byte & 0xC0) != 0x80)
                break;
            codePoint = (codePoint << 6) | (byte & 0x3F);
        }
        // Worked example: "Б" arrives as D0 91. The lead gives 0xD0 & 0x1F = 0x10, then (0x10 <<
        // 6) | 0x11 = 0x411. A sequence cut short emits '?' and resumes at the byte that broke it.
        text += next == at + length && length > 1 ? cp866Byte(codePoint) : '?';
        at = next;
    }
    return text;
}

} // namespace terminal_sim
