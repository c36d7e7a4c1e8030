// kestrel-make's process entry on Windows: UTF-16 arguments in, messages in the console's code page.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "make/run.h"
#include "os/sink.h"
#include "os/utf16.h"

namespace kestrel {

namespace {

int make(std::FILE* err, void* context)
{
    auto& arguments = *static_cast<Utf8Arguments*>(context);
    return run_make(static_cast<int>(arguments.texts.size()), arguments.argv.data(), stdout, err);
}

}  // namespace

}  // namespace kestrel

int wmain(int argc, wchar_t* wide_argv[])
{
    kestrel::Utf8Arguments arguments;
    kestrel::utf8_arguments(argc, wide_argv, arguments);
    // A text read from standard input keeps its CR LF for the conversion to see.
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        if (_fileno(stream) >= 0)
            _setmode(_fileno(stream), _O_BINARY);
    }
    kestrel::install_signal_cleanup();
    return kestrel::with_console_messages(kestrel::make, &arguments);
}
