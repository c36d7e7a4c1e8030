// The process entry on Windows: UTF-16 arguments in, messages out in the console's code page.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/conversion.h"
#include "os/sink.h"
#include "os/utf16.h"

namespace kestrel {

namespace {

int convert(std::FILE* err, void* context)
{
    auto& arguments = *static_cast<Utf8Arguments*>(context);
    return run_conversion(static_cast<int>(arguments.texts.size()), arguments.argv.data(), err);
}

}  // namespace

}  // namespace kestrel

int wmain(int argc, wchar_t* wide_argv[])
{
    kestrel::Utf8Arguments arguments;
    kestrel::utf8_arguments(argc, wide_argv, arguments);
    // Messages go out byte for byte as on POSIX systems: no LF becomes CR LF.
    _setmode(_fileno(stderr), _O_BINARY);
    kestrel::install_signal_cleanup();
    return kestrel::with_console_messages(kestrel::convert, &arguments);
}
