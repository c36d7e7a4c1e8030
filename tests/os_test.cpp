// The platform layer's own tests, built for POSIX systems and for Windows, where they run under wine.
// GoogleTest is not built for mingw-w64 here, so they carry the few checks they need.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "base/byte_span.h"
#include "os/mapped_read.h"
#include "os/memory.h"
#include "os/private_file.h"
#include "os/sink.h"
#include "os/source.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// Counts failed checks over the whole run. main compares it before and after each test to print ok
// or FAIL, and the exit status rests on it.
int failures = 0;
const char* current_test = "";

// A failed check is printed and counted but does not end the test, so a test that goes on to use a
// pointer must test it again and return by itself. The do-while makes the macro a single
// statement, which keeps it usable as the body of an if or a for without braces.
#define CHECK(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s: %s:%d: %s\n", current_test, __FILE__, __LINE__, #condition); \
            failures++;                                                                        \
        }                                                                                      \
    } while (0)

/// A directory of the test's own beside the working directory, removed when it ends.
struct Scratch {
    fs::path root;
    explicit Scratch(const char* name)
    {
        // The name keeps each test's directory apart from the others. Anything a killed earlier
        // run left there is removed first, so the checks on directory contents start from an empty
        // one.
        root = fs::current_path() / (std::string("os_tests-") + name);
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Scratch() { fs::remove_all(root); }
    std::string at(const char* name) const { return (root / name).string(); }
};

// Binary mode keeps line ends as they are on Windows. A file that cannot be opened gives an empty
// string, the same as an empty file, so the callers compare with text that is not empty.
std::string contents_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cuts an existing file to nothing first. The stream closes on return, so the bytes are in the
// file before the test opens it by name.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

/// The names in a directory, to show that nothing was left behind.
std::vector<std::string> names_in(const fs::path& directory)
{
    // The iterator's order is unspecified, so the result is compared only with lists of one name
    // or none.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

/// open_output, where no run has left a backup behind.
Sink* output_at(const std::string& path)
{
    kestrel::HealNotice heal;
    // Set to a value other than the expected one, so that the check below passes only if
    // open_output itself stores none.
    heal.finding = kestrel::HealFinding::changed;
    Sink* sink = open_output(path.c_str(), heal);
    CHECK(heal.finding == kestrel::HealFinding::none);
    return sink;
}

bool write_text(Sink& sink, const std::string& text)
{
    // The span only points into text, which stays alive for the call. sink_write takes an array of
    // pieces and their number, here one.
    const ByteSpan piece{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    return sink_write(sink, &piece, 1);
}

// Follows a sink from opening to commit. The path must stay absent while bytes are being written,
// and the directory must hold nothing but the finished file afterwards.
void a_new_output_appears_only_when_committed()
{
    Scratch scratch("new");
    const std::string path = scratch.at("out.pdb");
    Sink* sink = output_at(path);
    CHECK(sink != nullptr);
    if (sink == nullptr)
        return;
    CHECK(sink_kind(*sink) == SinkKind::create);
    CHECK(sink_seekable(*sink));
    CHECK(write_text(*sink, "0123456789"));
    const unsigned char over[] = {'a', 'b'};
    // Overwrites offsets 2 and 3, turning 0123456789 into 01ab456789. The following plain write
    // must still land at offset 10, not at 4, so a write at an offset may not move the place where
    // ordinary writes go on.
    CHECK(sink_write_at(*sink, 2, over, sizeof over));
    CHECK(write_text(*sink, "tail"));
    CHECK(!fs::exists(path));
    CHECK(commit_output(sink) == CommitResult::done);
    CHECK(contents_of(path) == "01ab456789tail");
    CHECK(names_in(scratch.root) == std::vector<std::string>{"out.pdb"});
}

// Opens the same path twice, abandoning the first sink and committing the second. The old bytes
// must survive the first, and the second must leave exactly the new ones, with no other name in
// the directory after either.
void an_existing_output_is_replaced_whole_or_not_at_all()
{
    Scratch scratch("replace");
    const std::string path = scratch.at("out.pdb");
    write_file(path, "old bytes");
    Sink* kept = output_at(path);
    CHECK(kept != nullptr);
    if (kept != nullptr) {
        CHECK(sink_kind(*kept) == SinkKind::replace);
        CHECK(write_text(*kept, "half"));
        abandon_output(kept);
    }
    CHECK(contents_of(path) == "old bytes");
    CHECK(names_in(scratch.root) == std::vector<std::string>{"out.pdb"});
    Sink* replaced = output_at(path);
    CHECK(replaced != nullptr);
    if (replaced != nullptr) {
        CHECK(write_text(*replaced, "new"));
        CHECK(commit_output(replaced) == CommitResult::done);
    }
    CHECK(contents_of(path) == "new");
    CHECK(names_in(scratch.root) == std::vector<std::string>{"out.pdb"});
}

void an_output_in_a_missing_directory_is_refused()
{
    Scratch scratch("missing");
    // Cleared first so that a nonzero value afterwards comes from the refused open and not from an
    // earlier call.
    errno = 0;
    // The check inside output_at runs here as well, so the finding must be none even when no sink
    // is returned.
    CHECK(output_at(scratch.at("no such directory/out.pdb")) == nullptr);
    CHECK(errno != 0);
    CHECK(names_in(scratch.root).empty());
}

void a_source_tells_what_it_is_and_maps_whole()
{
    Scratch scratch("source");
    const std::string path = scratch.at("in.txt");
    write_file(path, "one\ntwo\n");
    errno = 0;
    CHECK(open_source(scratch.at("absent").c_str()) == nullptr);
    CHECK(errno != 0);
    // A directory opens successfully and is told apart by source_is_directory, while the absent
    // file above gives null. Callers therefore need both checks.
    Source* directory = open_source(scratch.root.string().c_str());
    CHECK(directory != nullptr && source_is_directory(*directory));
    release_source(directory);
    Source* source = open_source(path.c_str());
    CHECK(source != nullptr);
    if (source == nullptr)
        return;
    CHECK(!source_is_directory(*source));
    CHECK(source_sized(*source));
    // Two words of three letters and two line feeds make 8 bytes, on Windows too, because
    // write_file does not translate line ends.
    CHECK(source_length(*source) == 8);
    CHECK(map_source(*source));
    CHECK(source_mapping(*source) != nullptr &&
          std::memcmp(source_mapping(*source), "one\ntwo\n", 8) == 0);
    release_source(source);
}

// A file of no bytes does not count as sized, so it takes the path of reading until the end, where
// the first read returns 0.
void an_empty_file_is_read_as_a_stream()
{
    Scratch scratch("empty");
    const std::string path = scratch.at("empty");
    write_file(path, "");
    Source* source = open_source(path.c_str());
    CHECK(source != nullptr);
    if (source == nullptr)
        return;
    CHECK(!source_sized(*source));
    unsigned char buffer[4];
    CHECK(read_source(*source, buffer, sizeof buffer) == 0);
    release_source(source);
}

void a_copy_goes_from_source_to_sink()
{
    Scratch scratch("copy");
    std::string text;
    // The letters repeat every 26 bytes, so a block that is copied twice, dropped or shifted shows
    // up in the comparison unless it is off by a multiple of 26.
    for (int i = 0; i < 40000; ++i)
        text += static_cast<char>('a' + i % 26);
    write_file(scratch.at("in"), text);
    Source* source = open_source(scratch.at("in").c_str());
    Sink* sink = output_at(scratch.at("out"));
    CHECK(source != nullptr && sink != nullptr);
    if (source == nullptr || sink == nullptr)
        return;
    // Starts at offset 5 and asks for the remaining 39995 bytes, so the output must begin with f.
    // A start other than 0 shows that the offset is honoured.
    const CopyResult copied = sink_copy(*sink, *source, 5, text.size() - 5);
    CHECK(copied.copied == text.size() - 5);
    CHECK(!copied.input_failed);
    CHECK(!sink_failed(*sink));
    CHECK(!sink_writes_into(*sink, *source));
    // Released before the commit, so the sink must not need the source any more once the copy has
    // returned.
    release_source(source);
    CHECK(commit_output(sink) == CommitResult::done);
    CHECK(contents_of(scratch.at("out")) == text.substr(5));
}

void a_source_reads_from_its_private_copy()
{
    Scratch scratch("private");
    // The temporary directory is the scratch one, so that a name left behind would show.
#ifdef _WIN32
    _putenv_s("TMP", scratch.root.string().c_str());
#else
    // Must come before open_private_file, which is expected to pick its directory from this
    // variable.
    setenv("TMPDIR", scratch.root.string().c_str(), 1);
#endif
    write_file(scratch.at("in"), "stream");
    Source* source = open_source(scratch.at("in").c_str());
    PrivateFile* copy = open_private_file();
    CHECK(source != nullptr && copy != nullptr);
    if (source == nullptr || copy == nullptr)
        return;
    const unsigned char bytes[] = {'c', 'o', 'p', 'y'};
    CHECK(append_to_private_file(*copy, bytes, sizeof bytes));
    // From here on the source must give the 4 bytes of the copy, not the 6 of the file it was
    // opened on. The test releases only the source afterwards and never closes the copy itself.
    source_read_from_copy(*source, copy, sizeof bytes);
    CHECK(source_sized(*source));
    CHECK(source_length(*source) == 4);
    CHECK(map_source(*source));
    CHECK(source_mapping(*source) != nullptr && std::memcmp(source_mapping(*source), "copy", 4) == 0);
    release_source(source);
    // A private file has no name left to find.
    CHECK(names_in(scratch.root) == std::vector<std::string>{"in"});
}

void count_read(void* context)
{
    ++*static_cast<int*>(context);
}

// Starts a second guarded read inside the first. The inner one must return normally and leave the
// outer one able to finish, which gives one count from each, 2 in all.
void nested_read(void* context)
{
    CHECK(read_mapping(count_read, context));
    ++*static_cast<int*>(context);
}

void a_read_that_keeps_its_pages_runs_to_its_end()
{
    int reads = 0;
    CHECK(read_mapping(nested_read, &reads));
    CHECK(reads == 2);
    // Each part has a counter of its own, so parts may run on different threads without sharing
    // data. A skipped part would leave 0 and a repeated one 2, where a common total could hide
    // both.
    int counts[6] = {};
    void* parts[6];
    for (int k = 0; k < 6; ++k)
        parts[k] = &counts[k];
    CHECK(read_mapping_in_parts(count_read, parts, 6));
    for (int count : counts)
        CHECK(count == 1);
}

#ifndef _WIN32
/// A mapped file that loses its pages, and the parts that touch it.
struct Vanishing {
    const unsigned char* mapping;
    std::size_t length;
    // Volatile, so that the compiler cannot drop the loads whose only purpose is to touch the
    // pages.
    volatile unsigned sum = 0;
    // Set only after the last page was touched, so it stays false when the read was broken off on
    // the way.
    bool finished = false;
};

void touch_every_page(void* context)
{
    auto* vanishing = static_cast<Vanishing*>(context);
    // One byte in every 4096 is enough to fault on each page; with larger pages some are merely
    // touched more than once. The 1 MiB file of the test takes 256 steps.
    for (std::size_t at = 0; at < vanishing->length; at += 4096)
        vanishing->sum = vanishing->sum + vanishing->mapping[at];
    vanishing->finished = true;
}

void a_read_whose_pages_vanish_comes_back_false()
{
    Scratch scratch("vanish");
    const std::string path = scratch.at("in");
    write_file(path, std::string(1 << 20, 'x'));
    Source* source = open_source(path.c_str());
    CHECK(source != nullptr && map_source(*source));
    if (source == nullptr || source_mapping(*source) == nullptr)
        return;
    // The mapping has to exist before the file is cut. Its pages then lie past the end of the
    // file, and touching one raises SIGBUS, which read_mapping must turn into a false result.
    CHECK(truncate(path.c_str(), 0) == 0);
    // The length must still be the 1 MiB seen before the cut. With 0 the loop would touch nothing
    // and the read would finish.
    Vanishing whole{source_mapping(*source), static_cast<std::size_t>(source_length(*source))};
    CHECK(!read_mapping(touch_every_page, &whole));
    CHECK(!whole.finished);
    // Both parts cover the same lost pages, but each has its own flag, so the test sees that
    // neither ran to its end.
    Vanishing in_parts[2] = {{whole.mapping, whole.length}, {whole.mapping, whole.length}};
    void* parts[2] = {&in_parts[0], &in_parts[1]};
    CHECK(!read_mapping_in_parts(touch_every_page, parts, 2));
    CHECK(!in_parts[0].finished && !in_parts[1].finished);
    // The guard is gone again with its read, and a later one starts afresh,
    // also where the caller blocks every signal, as a committing sink does.
    int reads = 0;
    CHECK(read_mapping(count_read, &reads) && reads == 1);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A SIGBUS raised by a load while it is blocked would end the process instead of reaching a
    // handler, so read_mapping has to let it through for the length of the read.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    Vanishing blocked{whole.mapping, whole.length};
    CHECK(!read_mapping(touch_every_page, &blocked));
    sigset_t now;
    // Restores the old mask and fetches the one in force until now. SIGBUS must still be blocked
    // in it, which shows that the read put the caller's mask back.
    pthread_sigmask(SIG_SETMASK, &previous, &now);
    CHECK(sigismember(&now, SIGBUS) == 1);
    release_source(source);
}
#endif

// The thread that takes up pages ahead of the reads must leave every byte the
// reads put there, stop at the end of the memory (a touch past it would kill
// the test), and stop when told, however far the reads came.
void memory_taken_ahead_keeps_what_the_reads_put_there()
{
    // The first case fills everything and has a size that is no whole number of MiB, the second
    // stops after 5 of 64 MiB, and the third stops before anything is filled.
    const struct {
        std::size_t size;
        std::size_t filled_before_stop;
    } cases[] = {
        {(std::size_t{21} << 20) + 3 * 4096, (std::size_t{21} << 20) + 3 * 4096},
        {std::size_t{64} << 20, std::size_t{5} << 20},
        {std::size_t{16} << 20, 0},
    };
    for (const auto& c : cases) {
        unsigned char* memory = reserve_memory(c.size, false);
        if (memory == nullptr)
            continue;
        MemoryAhead* ahead = prefault_memory_ahead(memory, c.size);
        std::size_t filled = 0;
        while (filled < c.filled_before_stop) {
            // Fills 1 MiB at a time, cut to what is left, so the first case ends with a chunk of
            // 12288 bytes.
            std::size_t chunk = std::size_t{1} << 20;
            if (chunk > c.filled_before_stop - filled)
                chunk = c.filled_before_stop - filled;
            // The values run from 1 to 251 and are never 0, so a filled byte that was cleared
            // cannot pass for an untouched one. As 251 does not divide 4096, neighbouring pages
            // also differ.
            for (std::size_t k = 0; k < chunk; ++k)
                memory[filled + k] = static_cast<unsigned char>((filled + k) % 251 + 1);
            filled += chunk;
            // Reports the total filled so far, not the size of the last chunk.
            memory_filled(ahead, filled);
        }
        // The helper must have stopped before the memory is checked and released, or it could
        // touch pages that are already gone.
        stop_memory_ahead(ahead);
        std::size_t wrong = 0;
        // Bytes past the filled part must still be 0. The mismatches are added up so that a
        // failure prints one line instead of millions.
        for (std::size_t k = 0; k < c.size; ++k)
            wrong += memory[k] != (k < filled ? static_cast<unsigned char>(k % 251 + 1) : 0);
        CHECK(wrong == 0);
        release_memory(memory, c.size);
    }
}

}  // namespace

}  // namespace kestrel

int main()
{
    using namespace kestrel;
    // A test runs only if it is listed here; the name is what the failure messages and the result
    // lines show.
    const struct {
        const char* name;
        void (*run)();
    } tests[] = {
        {"a_new_output_appears_only_when_committed", a_new_output_appears_only_when_committed},
        {"an_existing_output_is_replaced_whole_or_not_at_all", an_existing_output_is_replaced_whole_or_not_at_all},
        {"an_output_in_a_missing_directory_is_refused", an_output_in_a_missing_directory_is_refused},
        {"a_source_tells_what_it_is_and_maps_whole", a_source_tells_what_it_is_and_maps_whole},
        {"an_empty_file_is_read_as_a_stream", an_empty_file_is_read_as_a_stream},
        {"a_copy_goes_from_source_to_sink", a_copy_goes_from_source_to_sink},
        {"a_source_reads_from_its_private_copy", a_source_reads_from_its_private_copy},
        {"a_read_that_keeps_its_pages_runs_to_its_end", a_read_that_keeps_its_pages_runs_to_its_end},
        {"memory_taken_ahead_keeps_what_the_reads_put_there", memory_taken_ahead_keeps_what_the_reads_put_there},
#ifndef _WIN32
        {"a_read_whose_pages_vanish_comes_back_false", a_read_whose_pages_vanish_comes_back_false},
#endif
    };
    for (const auto& test : tests) {
        current_test = test.name;
        const int before = failures;
        test.run();
        std::printf("%s %s\n", failures == before ? "ok  " : "FAIL", test.name);
        // Flushed after each test, so the results so far are not lost in the buffer if a later
        // test kills the process.
        std::fflush(stdout);
    }
    std::printf("%d check%s failed\n", failures, failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
