/* The floor of a text database: the input in memory (a file mapped, a stream read in with its memory populated
 * ahead of the reads), its lines scanned on several threads, and the database written once, by writev or, with
 * -m, copied by several threads into the reserved output mapped shared. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "pdb.h"

#define MAX_LINES 65535u
#define MAX_THREADS 4
#define STREAM_BOUND (1ull << 30)
#define AHEAD (8u << 20)
#define STEP (1u << 20)

static const unsigned char* image;
static size_t image_size;

/* One thread's share of the image, the bytes from up to but not including to, and the lines found
   there. The arrays have one slot more than MAX_LINES, so that a share with too many lines can
   record the 65536th and main can refuse it. */
struct part {
    size_t from, to;
    unsigned count;
    uint64_t starts[MAX_LINES + 1];
    uint32_t lengths[MAX_LINES + 1];
};
static struct part parts[MAX_THREADS];

/* Gives end and not null when the byte is missing, so that scan can compare the positions
   directly. */
static const unsigned char* find(const unsigned char* from, int c, const unsigned char* end)
{
    const unsigned char* at = memchr(from, c, (size_t)(end - from));
    return at != NULL ? at : end;
}

/* Splits a share into lines. The next LF, CR and zero byte are each remembered and searched for
   again only once pos has passed them, so a byte that is rare or missing does not cost a search to
   the end for every line. */
static void* scan(void* argument)
{
    struct part* part = argument;
    const unsigned char* pos = image + part->from;
    const unsigned char* const end = image + part->to;
    const unsigned char *lf = pos, *cr = pos, *nul = pos;
    /* All three positions start out equal to pos, which would look like a find; the flags force
       the first search. */
    int have_lf = 0, have_cr = 0, have_nul = 0;
    unsigned count = 0;
    while (pos < end && count <= MAX_LINES) {
        if (!have_lf || lf < pos)
            lf = find(pos, '\n', end), have_lf = 1;
        if (!have_cr || cr < pos)
            cr = find(pos, '\r', end), have_cr = 1;
        if (!have_nul || nul < pos)
            nul = find(pos, 0, end), have_nul = 1;
        const unsigned char* e = lf < cr ? lf : cr;
        /* The record stops at a zero byte, but pos goes on from the line end e, so what lies
           between is left out. */
        const unsigned char* cut = nul < e ? nul : e;
        part->starts[count] = (uint64_t)(pos - image);
        part->lengths[count] = (uint32_t)(cut - pos);
        ++count;
        pos = e;
        if (e < end) {
            ++pos;
            if (pos < end && (*pos == '\r' || *pos == '\n') && *pos != *e)
                ++pos;
        }
    }
    part->count = count;
    return NULL;
}

/* A split just after an LF that ends a line alone: not after a CR, not before one. */
static size_t split_after(size_t target)
{
    const unsigned char* end = image + image_size;
    const unsigned char* at = image + target;
    while (at < end) {
        at = memchr(at, '\n', (size_t)(end - at));
        if (at == NULL)
            return image_size;
        /* To scan, LF CR is one line end. A cut between the two would leave the next share
           starting with a CR, which would count as an empty line. Where every LF has a CR beside
           it there is no place to cut, and the current share runs to the end of the image. */
        if (at > image && at[-1] != '\r' && (at + 1 == end || at[1] != '\r'))
            return (size_t)(at + 1 - image);
        ++at;
    }
    return image_size;
}

/* Stacks of the program's own: mapping one waits for the faults other threads take meanwhile. */
static unsigned char stacks[MAX_THREADS + 1][256 * 1024] __attribute__((aligned(4096)));

/* Runs work on the stack numbered k, which no other running thread may be using. Scanning, copying
   and dropping use 1 to 3 in turn, each joined before the next begins; the populating thread has
   the last one. */
static int start_thread(pthread_t* thread, int k, void* (*work)(void*), void* argument)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stacks[k], sizeof stacks[k]);
    const int result = pthread_create(thread, &attributes, work, argument);
    pthread_attr_destroy(&attributes);
    return result;
}

struct drop {
    unsigned char* start;
    size_t size;
};

static void* drop_range(void* argument)
{
    const struct drop* d = argument;
    /* Pages of a shared file mapping stay in the page cache, but those of a stream's anonymous
       memory lose their contents, so the image may be dropped only after the output is written. */
    madvise(d->start, d->size, MADV_DONTNEED);
    return NULL;
}

/* Taking down a large mapping's page tables is most of what unmapping it costs: a quarter on each thread. */
static void drop_pages(unsigned char* start, size_t size, int threads)
{
    struct drop drops[MAX_THREADS];
    pthread_t running[MAX_THREADS];
    if (threads < 1)
        threads = 1;
    /* madvise needs a start on a page boundary, so shares are rounded down to whole pages and the
       last takes the rest: 40000 bytes on 4 threads give three of 8192 and one of 15424. */
    const size_t share = size / (size_t)threads & ~(size_t)4095;
    for (int k = 0; k < threads; ++k)
        drops[k] = (struct drop){start + (size_t)k * share, k + 1 < threads ? share : size - (size_t)k * share};
    for (int k = 1; k < threads; ++k)
        start_thread(&running[k], k, drop_range, &drops[k]);
    drop_range(&drops[0]);
    for (int k = 1; k < threads; ++k)
        pthread_join(running[k], NULL);
}

static int usable_cores(void)
{
    cpu_set_t set;
    /* Counts the cores this process may run on, which can be fewer than the machine has. */
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

/* ---- a stream read into memory, populated ahead of the reads ---- */
static unsigned char* stream;
static _Atomic uint64_t have;
static _Atomic uint32_t generation;
static _Atomic int at_end;

static void* populate(void* unused)
{
    (void)unused;
    uint64_t done = 0;
    while (!atomic_load(&at_end) && done < STREAM_BOUND) {
        const uint32_t seen = atomic_load(&generation);
        /* Stays up to 8 MiB ahead of the reader: with 3 MiB read, it goes on until 11 MiB are
           populated. */
        if (done < atomic_load(&have) + AHEAD) {
            /* Takes the write faults on this thread, so that read finds its pages present. If the
               call fails, the thread just ends and the reads take the faults themselves. */
            if (madvise(stream + done, STEP, MADV_POPULATE_WRITE) != 0)
                break;
            done += STEP;
            continue;
        }
        syscall(SYS_futex, &generation, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
    }
    return NULL;
}

static int read_stream(int fd)
{
    /* Reserves address space for the whole bound at once, so the data never has to move as it
       grows. Pages take up memory only when they are touched. */
    stream = mmap(NULL, STREAM_BOUND, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stream == MAP_FAILED)
        return 0;
    (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    pthread_t ahead;
    /* Populating ahead helps only if it runs beside the reader, hence the second core. Without the
       thread the stream is read all the same. */
    const int threaded = usable_cores() >= 2 && start_thread(&ahead, MAX_THREADS, populate, NULL) == 0;
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, stream + total, 1u << 20);
        if (got < 0)
            return 0;
        if (got == 0)
            break;
        total += (uint64_t)got;
        atomic_store(&have, total);
        atomic_fetch_add(&generation, 1);
        syscall(SYS_futex, &generation, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    }
    atomic_store(&at_end, 1);
    atomic_fetch_add(&generation, 1);
    syscall(SYS_futex, &generation, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    if (threaded)
        pthread_join(ahead, NULL);
    image = stream;
    image_size = (size_t)total;
    return 1;
}

/* ---- the output ---- */
static unsigned char front[HEADER_SIZE + 8 * MAX_LINES + 2];
static size_t front_size;
static unsigned total_lines;
static const unsigned char zero = 0;

struct line {
    uint64_t start;
    uint32_t length;
};
static struct line lines[MAX_LINES];

/* Writes the front and then two pieces for each line, its text and a zero byte. The first writev
   holds the front and up to 511 lines, 1023 pieces; later ones hold up to 512 lines. */
static int write_all(int out)
{
    struct iovec pieces[1024];
    int count = 0;
    pieces[count++] = (struct iovec){front, front_size};
    /* The turn with j equal to total_lines adds no line; it writes out what is still gathered. */
    for (unsigned j = 0; j <= total_lines; ++j) {
        if (count + 2 > 1024 || j == total_lines) {
            size_t want = 0;
            for (int k = 0; k < count; ++k)
                want += pieces[k].iov_len;
            ssize_t put = writev(out, pieces, count);
            if (put < 0)
                return 0;
            /* What a short write left goes out piece by piece. */
            for (int k = 0; (size_t)put < want && k < count; ++k) {
                /* Pieces that went out whole are passed over. With pieces of 100, 5 and 1 bytes
                   and 102 written, the first leaves put at 2, the last 3 bytes of the second are
                   written, and then the third. */
                if ((size_t)put >= pieces[k].iov_len) {
                    put -= (ssize_t)pieces[k].iov_len;
                    want -= pieces[k].iov_len;
                    continue;
                }
                const unsigned char* rest = (const unsigned char*)pieces[k].iov_base + put;
                size_t left = pieces[k].iov_len - (size_t)put;
                while (left > 0) {
                    const ssize_t more = write(out, rest, left);
                    if (more <= 0)
                        return 0;
                    rest += more, left -= (size_t)more;
                }
                put = 0;
            }
            count = 0;
            if (j == total_lines)
                break;
        }
        pieces[count++] = (struct iovec){(void*)(image + lines[j].start), lines[j].length};
        pieces[count++] = (struct iovec){(void*)&zero, 1};
    }
    return 1;
}

/* One thread's work in map_all: the lines from first up to but not including last, and the output
   bytes from to to that they fill. */
struct copy {
    unsigned char* out;
    unsigned first, last;
    uint64_t from, to;
};

static void* copy_records(void* argument)
{
    const struct copy* c = argument;
    /* The start is rounded down to its page, as madvise requires. That page may also hold the end
       of the share before; populating leaves its bytes as they are. */
    madvise(c->out + (c->from & ~(uint64_t)4095), (size_t)(c->to - (c->from & ~(uint64_t)4095)),
            MADV_POPULATE_WRITE);
    unsigned char* at = c->out + c->from;
    for (unsigned j = c->first; j < c->last; ++j) {
        memcpy(at, image + lines[j].start, lines[j].length);
        at += lines[j].length;
        *at++ = 0;
    }
    return NULL;
}

/* Returns 1 when the output is written, 0 on failure, and -1 when the file system has no
   fallocate, upon which main falls back to write_all. */
static int map_all(int out, uint64_t size, int threads)
{
    /* This also gives the file its full length; storing into a mapping past the end of the file
       would raise SIGBUS. A full disk shows here as an error. */
    if (fallocate(out, 0, 0, (off_t)size) != 0)
        return errno == EOPNOTSUPP ? -1 : 0;
    unsigned char* mapped = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    if (mapped == MAP_FAILED)
        return 0;
    memcpy(mapped, front, front_size);
    struct copy copies[MAX_THREADS];
    pthread_t running[MAX_THREADS];
    const uint64_t body = size - front_size;
    uint64_t at = front_size;
    unsigned j = 0;
    for (int k = 0; k < threads; ++k) {
        copies[k].out = mapped;
        copies[k].first = j;
        copies[k].from = at;
        /* Shares are measured in bytes and not in lines, so that a few long lines do not all fall
           to one thread. Each share ends on a whole line, so it can pass its goal by part of one,
           and no two threads write the same byte. The last takes whatever lines remain. */
        const uint64_t goal = front_size + body * (uint64_t)(k + 1) / (uint64_t)threads;
        while (j < total_lines && (at < goal || k + 1 == threads))
            at += lines[j++].length + 1u;
        copies[k].last = j;
        copies[k].to = at;
    }
    for (int k = 1; k < threads; ++k)
        start_thread(&running[k], k, copy_records, &copies[k]);
    copy_records(&copies[0]);
    for (int k = 1; k < threads; ++k)
        pthread_join(running[k], NULL);
    drop_pages(mapped, (size_t)size, threads);
    return 1;
}

int main(int argc, char** argv)
{
    int copy_threads = 0;
    int arg = 1;
    if (argc > arg && strcmp(argv[arg], "-m") == 0)
        copy_threads = 1, ++arg;
    if (argc != arg + 2)
        return 2;
    const int in = open(argv[arg], O_RDONLY);
    struct stat info;
    if (in < 0 || fstat(in, &info) != 0)
        return 1;
    if (S_ISREG(info.st_mode)) {
        image_size = (size_t)info.st_size;
        /* mmap refuses a length of zero, so an empty file points at a zero byte that is not read. */
        image = image_size > 0 ? mmap(NULL, image_size, PROT_READ, MAP_PRIVATE, in, 0) : (void*)&zero;
        if (image == MAP_FAILED)
            return 1;
    } else if (!read_stream(in)) {
        return 1;
    }
    int threads = usable_cores();
    if (threads > MAX_THREADS)
        threads = MAX_THREADS;
    if (image_size < (8u << 20))
        threads = 1;
    size_t from = 0;
    int used = 0;
    for (int k = 0; k < threads && from < image_size; ++k) {
        /* A line longer than a share can end beyond the next target too. Both splits then fall on
           the same place, and the second part is empty and yields no lines. */
        const size_t to = k + 1 == threads ? image_size : split_after(image_size / (size_t)threads * (size_t)(k + 1));
        parts[used].from = from;
        parts[used].to = to < from ? from : to;
        from = parts[used].to;
        ++used;
    }
    pthread_t running[MAX_THREADS];
    for (int k = 1; k < used; ++k)
        start_thread(&running[k], k, scan, &parts[k]);
    if (used > 0)
        scan(&parts[0]);
    for (int k = 1; k < used; ++k)
        pthread_join(running[k], NULL);
    /* The parts are joined in file order, so record numbers follow the lines. The check comes
       before the store, as lines has no slot for a 65536th and the header's count is 16 bits wide. */
    for (int k = 0; k < used; ++k)
        for (unsigned j = 0; j < parts[k].count; ++j) {
            if (total_lines == MAX_LINES)
                return 1;
            lines[total_lines++] = (struct line){parts[k].starts[j], parts[k].lengths[j]};
        }
    put_header(front, (uint16_t)total_lines);
    uint64_t offset = HEADER_SIZE + 8ull * total_lines + 2;
    for (unsigned j = 0; j < total_lines; ++j) {
        put32(front + HEADER_SIZE + 8 * j, (uint32_t)offset);
        put32(front + HEADER_SIZE + 8 * j + 4, j);
        offset += lines[j].length + 1u;
    }
    front_size = HEADER_SIZE + 8u * total_lines + 2;
    front[front_size - 2] = front[front_size - 1] = 0;
    /* A shared writable mapping needs a descriptor open for reading as well. */
    const int out = open(argv[arg + 1], O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return 1;
    /* The value -1 means not written yet, whether because -m was not given or because map_all
       could not reserve the file. */
    int result = -1;
    if (copy_threads)
        result = map_all(out, offset, threads > 1 ? threads : 1);
    if (result < 0)
        result = write_all(out);
    if (threads > 1)
        drop_pages((unsigned char*)image, image_size, threads);
    return result ? 0 : 1;
}
