// kestrel-dump's process entry on Windows: UTF-16 arguments in, output bytes unchanged, messages in the console's code page.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/dump.h"
#include "app/sink.h"
#include "app/utf16.h"

namespace {

std::string read_back(std::FILE* stream)
{
    std::string text;
    std::fflush(stream);
    std::rewind(stream);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, got);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t* wide_argv[])
{
    // The shared code works in UTF-8; names go back to UTF-16 at each call to the system.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(utf16_to_utf8(wide_argv[i]));
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Record bytes and lines go out as they are on POSIX systems: no LF becomes CR LF.
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        // A process started without a console may lack some of them.
        if (_fileno(stream) >= 0)
            _setmode(_fileno(stream), _O_BINARY);
    }
    // The messages are gathered in UTF-8 first, then given to the console in
    // its code page; standard output keeps the bytes of the Linux build.
    const int fd = open_private_file(-1);
    std::FILE* gathered = fd >= 0 ? _fdopen(fd, "w+b") : nullptr;
    if (gathered == nullptr)
        return run_dump(argc, argv.data(), stdout, stderr);
    const int status = run_dump(argc, argv.data(), stdout, gathered);
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0)
        code_page = GetACP();
    const std::string messages = utf8_to_code_page(read_back(gathered), code_page);
    std::fclose(gathered);
    std::fwrite(messages.data(), 1, messages.size(), stderr);
    std::fflush(stderr);
    return status;
}
