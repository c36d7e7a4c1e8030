/* The floor of one small text: read whole, split into lines, written into an unnamed file that is then linked in. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "pdb.h"

static unsigned char text[64 * 1024];
static unsigned char front[HEADER_SIZE + 8 * 4096 + 2];
static struct iovec pieces[2 * 1024 + 1];
static const unsigned char zero = 0;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int in = open(argv[1], O_RDONLY);
    if (in < 0)
        return 1;
    const ssize_t length = read(in, text, sizeof text);
    if (length < 0)
        return 1;
    const char* name = argv[2];
    const char* slash = strrchr(name, '/');
    char dir[4096] = ".";
    if (slash != NULL) {
        memcpy(dir, name, (size_t)(slash - name));
        dir[slash == name ? 1 : slash - name] = 0;
    }
    /* Lines as kestrel splits them; a small text has few, and the floor only gathers up to 1024. */
    unsigned count = 0;
    uint32_t offset = 0;
    size_t pos = 0;
    const size_t n = (size_t)length;
    while (pos < n && count < 1024) {
        size_t e = pos;
        while (e < n && text[e] != '\r' && text[e] != '\n')
            ++e;
        size_t len = 0;
        /* The record ends at the first zero byte, since a zero is what ends it in the database;
           the rest of the line is skipped. "ab", a zero and "cd" give a length of 2. */
        while (pos + len < e && text[pos + len] != 0)
            ++len;
        pieces[1 + 2 * count] = (struct iovec){text + pos, len};
        pieces[2 + 2 * count] = (struct iovec){(void*)&zero, 1};
        ++count;
        pos = e;
        if (e < n) {
            ++pos;
            /* Two different break bytes in a row are one line end, two equal ones are two: CR LF
               ends one line, LF LF ends a line and then an empty one. */
            if (pos < n && (text[pos] == '\r' || text[pos] == '\n') && text[pos] != text[e])
                ++pos;
        }
    }
    put_header(front, (uint16_t)count);
    /* The first record follows the header, the list and the gap: with 2 lines at 78 + 16 + 2 = 96.
       After the loop offset is the size of the whole file, which the writev must return. */
    offset = HEADER_SIZE + 8 * count + 2;
    for (unsigned j = 0; j < count; ++j) {
        put32(front + HEADER_SIZE + 8 * j, offset);
        put32(front + HEADER_SIZE + 8 * j + 4, j);
        offset += (uint32_t)pieces[1 + 2 * j].iov_len + 1;
    }
    front[HEADER_SIZE + 8 * count] = front[HEADER_SIZE + 8 * count + 1] = 0;
    pieces[0] = (struct iovec){front, HEADER_SIZE + 8 * count + 2};
    /* The unnamed file is made in the target's directory because a hard link cannot cross file
       systems. */
    const int out = open(dir, O_TMPFILE | O_WRONLY, 0644);
    if (out < 0)
        return 1;
    if (writev(out, pieces, (int)(1 + 2 * count)) != (ssize_t)offset)
        return 1;
    /* The empty path with AT_EMPTY_PATH links the descriptor itself. The call fails where the name
       already exists. */
    return linkat(out, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0 ? 0 : 1;
}
