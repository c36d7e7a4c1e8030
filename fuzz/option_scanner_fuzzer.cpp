// Fuzzes the command line: the input, split at zero bytes, is the argument vector after argv[0].
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "fuzz/fuzz_check.h"

namespace kestrel {

}  // namespace kestrel

// Builds an argument vector from the input, parses it once with a fresh OptionScanner and compares
// the settings with the words from next_index on. The bytes "-x", 0, "a" give the words kestrel,
// -x and a.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    std::vector<std::string> words{"kestrel"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    // The last word has no zero after it, so the loop leaves it unpushed. Input ending in a zero
    // thus gives an empty last argument, and empty input leaves the program name alone.
    if (size > 0)
        words.push_back(word);

    // These pointers lead into the strings of words, which must not grow or change from here on.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    OptionScanner option_scanner;
    ConversionSettings settings;
    // -1 is no valid status, so a refusal that leaves status unset fails the check below.
    int status = -1;
    const bool ok = parse_command_line(option_scanner, argc, argv.data(), settings, status, sink());

    check(option_scanner.next_index >= 1 && option_scanner.next_index <= argc,
          "next index stays inside the vector");
    if (!ok) {
        check(status == 0 || status == 1 || status == 2, "status is 0, 1 or 2");
        return 0;
    }
    check(std::memchr(settings.header.name, 0, sizeof settings.header.name) != nullptr,
          "the name keeps its terminating zero");
    check(settings.input_path == words[static_cast<std::size_t>(option_scanner.next_index)],
          "the input is the first positional argument");
    if (option_scanner.next_index + 1 < argc)
        check(settings.output_path == words[static_cast<std::size_t>(option_scanner.next_index) + 1],
              "the output is the second positional argument");
    else
        check(settings.output_path == derive_output_name(settings.input_path),
              "the output is named after the input");
    check((settings.header.attributes & ~(attribute_backup | attribute_read_only)) == 0,
          "only the backup and read-only bits");
    return 0;
}
