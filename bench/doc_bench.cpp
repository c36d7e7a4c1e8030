// Measures Doc eBooks made of texts: the book's size against the text's, and the speed against gzip -1.
//
// Usage: doc_bench TEXT...  (a text of "-" is read from standard input). For
// each text it prints a row of a Markdown table: the book's size, database
// header included, as a share of the text; the time to make the book of the
// text repeated to some 8 MiB, on this one thread; and the time gzip -1 takes
// to compress the same repeated text from a file to /dev/null, one process on
// one core. Each time is processor time, the best of several runs, so that
// other work on the machine counts as little as it can.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ebook/doc_book.h"

namespace kestrel {

namespace {

constexpr std::size_t repeated_size = 8u << 20;
constexpr int runs = 5;

double thread_seconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_of(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

std::uint64_t database_size(const DocRecords& records)
{
    return first_record_offset(records.lengths.size()) + records.bytes.size();
}

double best_book_time(const std::string& text, DocRecords& records)
{
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const double start = thread_seconds();
        make_doc_records(reinterpret_cast<const unsigned char*>(text.data()), text.size(), records);
        const double took = thread_seconds() - start;
        best = took < best ? took : best;
    }
    return best;
}

const char* search_name(DocSearch search)
{
    switch (search) {
    case doc_search_plain:
        return "plain";
    case doc_search_sse2:
        return "SSE2";
    case doc_search_avx2:
        return "AVX2";
    case doc_search_avx512:
        return "AVX-512";
    }
    return "";
}

/// The records of the text compressed by the search alone, one after
/// another into one buffer, as the book's would be: the best time of several runs.
double best_search_time(const std::string& text, DocSearch search, std::uint64_t& packed_size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    static unsigned char packed[doc_max_compressed];
    double best = 1e30;
    DocCompressor compressor(search);
    for (int run = 0; run < runs; ++run) {
        std::uint64_t total = 0;
        const double start = thread_seconds();
        for (std::size_t at = 0; at < text.size(); at += doc_record_text) {
            const std::size_t length = std::min(doc_record_text, text.size() - at);
            total += doc_compress_record(compressor, bytes + at, length, packed);
        }
        const double took = thread_seconds() - start;
        best = took < best ? took : best;
        packed_size = total;
    }
    return best;
}

/// gzip -1 of the file to /dev/null; a negative time when it cannot be run.
double best_gzip_time(const std::string& path)
{
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const pid_t child = fork();
        if (child < 0)
            return -1;
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
                _exit(127);
            execlp("gzip", "gzip", "-1", "-c", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
        const double took = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
        best = took < best ? took : best;
    }
    return best;
}

bool read_text(const char* path, std::string& text)
{
    if (std::string(path) == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

}  // namespace kestrel

int main(int argc, char* argv[])
{
    using namespace kestrel;
    if (argc < 2) {
        std::fprintf(stderr, "usage: doc_bench TEXT...\n");
        return 2;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    std::string directory_template =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/doc_bench.XXXXXX";
    if (mkdtemp(&directory_template[0]) == nullptr) {
        std::perror(directory_template.c_str());
        return 2;
    }
    const std::string repeated_path = directory_template + "/repeated";
    std::printf(
        "| text | text size | book size | book / text | book of %u MiB of it | gzip -1 of the same "
        "| speed against gzip -1 |\n",
        static_cast<unsigned>(repeated_size >> 20));
    std::printf("|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string text;
        if (!read_text(argv[i], text) || text.empty()) {
            std::fprintf(stderr, "doc_bench: cannot read %s, or it is empty\n", argv[i]);
            status = 2;
            continue;
        }
        DocRecords records;
        if (!make_doc_records(reinterpret_cast<const unsigned char*>(text.data()), text.size(), records)) {
            std::fprintf(stderr, "doc_bench: %s is too long for a book\n", argv[i]);
            status = 2;
            continue;
        }
        const std::uint64_t book_size = database_size(records);
        const double share = static_cast<double>(book_size) / static_cast<double>(text.size());
        std::string repeated;
        while (repeated.size() < repeated_size)
            repeated += text;
        {
            std::ofstream out(repeated_path, std::ios::binary);
            out.write(repeated.data(), static_cast<std::streamsize>(repeated.size()));
        }
        const double book = best_book_time(repeated, records);
        const double gzip = best_gzip_time(repeated_path);
        const double mib = static_cast<double>(repeated.size()) / (1 << 20);
        const std::string path = argv[i];
        const std::string shown = path == "-" ? "standard input" : path.substr(path.rfind('/') + 1);
        std::printf("| %s | %zu | %llu | %.4f | %.1f ms (%.1f MiB/s) | ", shown.c_str(), text.size(),
                    static_cast<unsigned long long>(book_size), share, book * 1000, mib / book);
        if (gzip < 0)
            std::printf("gzip not run | |\n");
        else
            std::printf("%.1f ms (%.1f MiB/s) | %.2f |\n", gzip * 1000, mib / gzip, gzip / book);
        for (int search = 0; search < doc_searches; ++search) {
            if (!doc_search_runs(static_cast<DocSearch>(search)))
                continue;
            std::uint64_t packed = 0;
            const double took = best_search_time(repeated, static_cast<DocSearch>(search), packed);
            std::fprintf(stderr, "doc_bench: %s, search %s%s: %.1f ms, %.2f of gzip -1's time, %llu bytes\n",
                         shown.c_str(), search_name(static_cast<DocSearch>(search)),
                         search == doc_search_chosen() ? " (chosen)" : "", took * 1000,
                         gzip > 0 ? took / gzip : 0.0, static_cast<unsigned long long>(packed));
        }
    }
    std::remove(repeated_path.c_str());
    rmdir(directory_template.c_str());
    return status;
}
