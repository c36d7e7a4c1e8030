/* The floor of a binary database: its 92 bytes, then the input copied behind them as cat copies it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pdb.h"

static unsigned char buffer[128 * 1024];

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    int in = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat info;
    if (in < 0 || out < 0 || fstat(in, &info) != 0)
        return 1;
    const int sized = S_ISREG(info.st_mode);
    unsigned char front[92];
    put_header(front, 1);
    /* The only record starts at 88: 78 bytes of header, 8 of list entry and 2 of gap. Its 4-byte
       length fills 88 to 91, and the input follows at 92. */
    put32(front + 78, 88);
    put32(front + 82, 0);
    front[86] = front[87] = 0;
    /* A stream's length is not known yet, so a zero holds the place until the pwrite at the end. */
    put32(front + 88, sized ? (uint32_t)info.st_size : 0);
    if (write(out, front, sizeof front) != sizeof front)
        return 1;
    uint64_t total = 0;
    if (sized) {
        for (;;) {
            /* Null offsets make the call use and advance both descriptors' own positions, so the
               copy starts behind the front and each turn goes on where the last one stopped. */
            const ssize_t got = copy_file_range(in, NULL, out, NULL, 1u << 30, 0);
            if (got < 0)
                return 1;
            if (got == 0)
                break;
        }
        return 0;
    }
    (void)fcntl(in, F_SETPIPE_SZ, 1 << 20);
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0)
            return 1;
        if (got == 0)
            break;
        if (write(out, buffer, (size_t)got) != got)
            return 1;
        total += (uint64_t)got;
    }
    unsigned char length[4];
    put32(length, (uint32_t)total);
    return pwrite(out, length, 4, 88) == 4 ? 0 : 1;
}
