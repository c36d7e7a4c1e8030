#include "app/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// The same bound the kernel puts on a chain of links.
constexpr int max_link_depth = 40;

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Follows links to the file they finally name, even when that file does not
// exist yet, so that the link itself survives the rename.
bool resolve_links(const std::string& path, std::string& resolved)
{
    resolved = path;
    for (int depth = 0; depth < max_link_depth; ++depth) {
        struct stat info {};
        if (lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        const ssize_t length = readlink(resolved.c_str(), target.data(), PATH_MAX);
        if (length < 0)
            return false;
        const std::string link(target.data(), static_cast<std::size_t>(length));
        resolved = link[0] == '/' ? link : directory_of(resolved) + "/" + link;
    }
    return false;
}

mode_t creation_mode()
{
    // umask can only be read by setting it; the process is single-threaded.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool open_directly(const std::string& path, OutputFile& output)
{
    output.stream = std::fopen(path.c_str(), "wb");
    return output.stream != nullptr;
}

bool open_in_place(const std::string& path, OutputFile& output)
{
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    output.stream = fdopen(fd, "wb");
    if (output.stream == nullptr) {
        close(fd);
        return false;
    }
    output.in_place = true;
    return true;
}

}  // namespace

bool open_output(const std::string& path, OutputFile& output)
{
    output = OutputFile{};
    // The kernel follows the links here, the magic ones of /proc/self/fd too.
    // Devices, FIFOs and the like cannot be renamed over; a directory makes
    // fopen fail, which is the answer wanted.
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return open_directly(path, output);
    if (!resolve_links(path, output.target_path))
        return false;
    if (exists && faccessat(AT_FDCWD, output.target_path.c_str(), W_OK, AT_EACCESS) != 0)
        return false;

    std::string temporary = directory_of(output.target_path) + "/.kestrel-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        // A locked directory still lets a writable file be rewritten in place.
        return exists && open_in_place(output.target_path, output);
    }
    if (exists) {
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            // Only root may give a file away; others can at best keep its group.
            (void)!fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
        }
        fchmod(fd, existing.st_mode & 07777);
    } else {
        fchmod(fd, creation_mode());
    }
    output.stream = fdopen(fd, "wb");
    if (output.stream == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    output.temporary_path = temporary;
    return true;
}

bool finish_output(OutputFile& output)
{
    // After a failed write the stream's error flag may be the only trace.
    bool flushed = std::fflush(output.stream) == 0 && !std::ferror(output.stream);
    if (flushed && output.in_place)
        flushed = ftruncate(fileno(output.stream), ftello(output.stream)) == 0;
    const bool closed = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (output.temporary_path.empty())
        return flushed && closed;
    if (flushed && closed && std::rename(output.temporary_path.c_str(), output.target_path.c_str()) == 0)
        return true;
    unlink(output.temporary_path.c_str());
    return false;
}

void discard_output(OutputFile& output)
{
    if (output.stream != nullptr)
        std::fclose(output.stream);
    output.stream = nullptr;
    if (!output.temporary_path.empty())
        unlink(output.temporary_path.c_str());
}
