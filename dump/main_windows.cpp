// kestrel-dump's process entry on Windows: UTF-16 arguments in, output bytes unchanged, messages in the console's code page.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "dump/front_end.h"
#include "os/utf16.h"

namespace kestrel {

namespace {

int dump(std::FILE* err, void* context)
{
    auto& arguments = *static_cast<Utf8Arguments*>(context);
    return run_dump(static_cast<int>(arguments.texts.size()), arguments.argv.data(), stdout, err);
}

}  // namespace

}  // namespace kestrel

int wmain(int argc, wchar_t* wide_argv[])
{
    kestrel::Utf8Arguments arguments;
    kestrel::utf8_arguments(argc, wide_argv, arguments);
    // Record bytes and lines go out as they are on POSIX systems: no LF becomes CR LF.
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        // A process started without a console may lack some of them.
        if (_fileno(stream) >= 0)
            _setmode(_fileno(stream), _O_BINARY);
    }
    // Standard output keeps the bytes of the Linux build; only messages are recoded.
    return kestrel::with_console_messages(kestrel::dump, &arguments);
}
