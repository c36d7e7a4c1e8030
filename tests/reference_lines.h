// An independent splitter of text into lines, byte by byte, for tests to hold the line scan against.
#ifndef KESTREL_TESTS_REFERENCE_LINES_H
#define KESTREL_TESTS_REFERENCE_LINES_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrel {

/// A line as kestrel -a makes a record of it.
struct ReferenceLine {
    std::size_t start;
    /// The line's bytes, line end excluded.
    std::size_t length;
    /// Its bytes before its first zero byte.
    std::size_t kept;
    bool operator==(const ReferenceLine& other) const
    {
        return start == other.start && length == other.length && kept == other.kept;
    }
};

/// A line ends at CR, LF, CR LF or LF CR, pairs taken from the left; a line
/// end at the very end opens no further line.
inline std::vector<ReferenceLine> reference_lines(const std::string& text)
{
    std::vector<ReferenceLine> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool at_end = i == text.size();
        if (!at_end && text[i] != '\r' && text[i] != '\n')
            continue;
        if (at_end && start == text.size())
            break;
        const std::size_t kept =
            static_cast<std::size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(start),
                                               text.begin() + static_cast<std::ptrdiff_t>(i), '\0') -
                                     (text.begin() + static_cast<std::ptrdiff_t>(start)));
        lines.push_back(ReferenceLine{start, i - start, kept});
        if (!at_end && i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') &&
            text[i + 1] != text[i])
            ++i;
        start = i + 1;
    }
    return lines;
}

}  // namespace kestrel

#endif
