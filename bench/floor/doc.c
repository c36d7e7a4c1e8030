/* The floor of a Doc eBook: the text read whole, each record of 4096 bytes compressed on its own by the same
 * search (buckets of the 16 latest positions of each hash of three bytes, with their next 10 bytes, scored at once
 * with AVX-512 where the build has it) and the same cheapest path, and the database written at once.
 *   doc TEXT BOOK       the book of the text
 *   doc -d BOOK TEXT    the text of a book, decoded, so that the bench can check both books with cmp */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __AVX512F__
#include <immintrin.h>
#endif

#include "pdb.h"

#define RECORD 4096u
#define WINDOW 2047u
#define BUCKET_BITS 11
#define BUCKETS (1u << BUCKET_BITS)
#define SLOTS 16u
/* A record's positions take 4096 numbers and the next 2048 stay unused, so a slot left by an
   earlier record is at least 2049 away, past the window, without being cleared. 65536 / 6144 gives
   10 records before the 16-bit positions have to be reset. */
#define SPAN (RECORD + WINDOW + 1u)
#define EPOCHS (0x10000u / SPAN)
#define UNREACHABLE 0x7FFFu

struct bucket {
    _Alignas(64) uint64_t next8[SLOTS];
    uint16_t next2[SLOTS];
    uint16_t position[SLOTS];
};

static struct bucket buckets[BUCKETS];
static unsigned char fill[BUCKETS];
static unsigned epoch = EPOCHS;
/* The 16 bytes after a record are zero padding, so the 10 bytes looked at from its last position
   stay inside the array. */
static unsigned char bytes[RECORD + 16];
static unsigned char match_length[RECORD];
static uint16_t match_distance[RECORD];
static uint16_t cost[RECORD + 11];
static unsigned char step[RECORD];

static uint64_t load64(const unsigned char* at)
{
    uint64_t v;
    memcpy(&v, at, 8);
    return v;
}

/* Scores each slot as length << 11 | (2047 - distance), so that the largest number is the longest
   match and, among equals, the nearest. Length 5 at distance 100 gives 10240 + 1947 = 12187. A
   slot outside the window scores 0. */
static unsigned best_score(const struct bucket* b, uint64_t key8, unsigned key2, unsigned base)
{
    unsigned best = 0;
#ifdef __AVX512F__
    const __m512i k = _mm512_set1_epi64((long long)key8);
    /* The keys hold the first byte of text at the top, so the leading zero bits of the XOR,
       divided by 8, count the matching bytes; equal keys give 64 / 8 = 8. */
    const __m512i lo = _mm512_srli_epi64(_mm512_lzcnt_epi64(_mm512_xor_si512(_mm512_load_si512(b->next8), k)), 3);
    const __m512i hi = _mm512_srli_epi64(_mm512_lzcnt_epi64(_mm512_xor_si512(_mm512_load_si512(b->next8 + 8), k)), 3);
    const __m512i first = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(lo)), _mm512_cvtepi64_epi32(hi), 1);
    const __m512i d2 = _mm512_cvtepu16_epi32(_mm256_xor_si256(_mm256_load_si256((const __m256i*)b->next2), _mm256_set1_epi16((short)key2)));
    const __mmask16 all8 = _mm512_cmpeq_epi32_mask(first, _mm512_set1_epi32(8));
    /* The ninth byte counts only after eight equal ones, and the tenth only when both bytes of
       next2 agree. */
    __m512i length = _mm512_mask_add_epi32(first, all8 & _mm512_cmplt_epu32_mask(d2, _mm512_set1_epi32(0x100)), first, _mm512_set1_epi32(1));
    length = _mm512_mask_add_epi32(length, all8 & _mm512_cmpeq_epi32_mask(d2, _mm512_setzero_si512()), length, _mm512_set1_epi32(1));
    const __m512i distance = _mm512_and_si512(_mm512_sub_epi32(_mm512_set1_epi32((int)base), _mm512_cvtepu16_epi32(_mm256_load_si256((const __m256i*)b->position))), _mm512_set1_epi32(0xFFFF));
    const __mmask16 inside = _mm512_cmplt_epu32_mask(_mm512_sub_epi32(distance, _mm512_set1_epi32(1)), _mm512_set1_epi32(WINDOW));
    const __m512i score = _mm512_maskz_or_epi32(inside, _mm512_slli_epi32(length, 11), _mm512_sub_epi32(_mm512_set1_epi32(WINDOW), distance));
    best = _mm512_reduce_max_epu32(score);
#else
    for (unsigned k = 0; k < SLOTS; ++k) {
        const uint64_t differ = b->next8[k] ^ key8;
        const unsigned first = differ == 0 ? 8 : (unsigned)__builtin_clzll(differ) / 8;
        const unsigned d2 = b->next2[k] ^ key2;
        const unsigned length = first + (first == 8 ? (d2 < 0x100u) + (d2 == 0) : 0);
        const unsigned distance = (base - b->position[k]) & 0xFFFFu;
        const unsigned score = distance - 1 < WINDOW ? length << 11 | (WINDOW - distance) : 0;
        best = score > best ? score : best;
    }
#endif
    return best;
}

/* Fills match_length and match_distance for each position of the record in bytes. A position is
   looked up before it is stored, so it cannot match itself. */
static void find_matches(size_t size)
{
    if (epoch == EPOCHS) {
        for (unsigned k = 0; k < BUCKETS; ++k)
            memset(buckets[k].position, 0, sizeof buckets[k].position);
        epoch = 0;
    }
    /* The first origin is 2048, so a cleared position of 0 is already too far back for a copy. */
    const unsigned origin = epoch++ * SPAN + WINDOW + 1;
    for (size_t at = 0; at < size; ++at) {
        const uint64_t here = load64(bytes + at);
        /* Relies on a little-endian load: the swap brings the first byte of text to the top, while
           the low three bytes of here are the three that are hashed. */
        const uint64_t key8 = __builtin_bswap64(here);
        const unsigned key2 = (unsigned)bytes[at + 8] << 8 | bytes[at + 9];
        const unsigned hash = ((uint32_t)(here & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - BUCKET_BITS);
        struct bucket* b = &buckets[hash];
        const unsigned base = origin + (unsigned)at;
        const unsigned best = best_score(b, key8, key2, base);
        /* Without this cap the zero padding could lengthen a match past the record's end. */
        const unsigned most = size - at < 10 ? (unsigned)(size - at) : 10;
        unsigned length = best >> 11;
        length = length < most ? length : most;
        const unsigned found = 0u - (length >= 3);
        match_length[at] = (unsigned char)(length & found);
        match_distance[at] = (uint16_t)((WINDOW - (best & 0x7FFu)) & found);
        const unsigned slot = fill[hash]++ & (SLOTS - 1);
        b->next8[slot] = key8;
        b->next2[slot] = (uint16_t)key2;
        b->position[slot] = (uint16_t)base;
    }
}

/* Bytes that can stand for themselves: 1 to 8 are taken by the run counts, and 0x80 upwards by
   copies and space pairs. */
static int plain(unsigned c) { return c == 0 || (c >= 9 && c <= 0x7F); }

/* The cheapest path from the end backwards; ties to plain, space, copy, run and the shortest. */
static void choose(size_t size)
{
    cost[size] = 0;
    for (size_t k = size + 1; k <= size + 10; ++k)
        cost[k] = UNREACHABLE;
    for (size_t at = size; at-- > 0;) {
        const unsigned c = bytes[at];
        /* A choice holds the cost above a step byte, whose high four bits are the kind and low
           four the text bytes covered, so the minimum compares cost first and kind second. A plain
           byte before a rest that costs 10 gives 11 << 8 | 0x01. */
        unsigned best = ~0u;
        if (plain(c))
            best = (1u + cost[at + 1]) << 8 | 0x01u;
        else
            for (unsigned run = 1; run <= 8 && run <= size - at; ++run) {
                const unsigned choice = (run + 1u + cost[at + run]) << 8 | 0x30u | run;
                best = choice < best ? choice : best;
            }
        /* A space and a byte from 0x40 to 0x7F fit in one byte. The unsigned subtraction rejects
           smaller bytes, among them the padding after a space that ends the record. */
        if (c == ' ' && bytes[at + 1] - 0x40u < 0x40u) {
            const unsigned choice = (1u + cost[at + 2]) << 8 | 0x12u;
            best = choice < best ? choice : best;
        }
        /* A prefix of a match is a match at the same distance, so shorter lengths are tried too,
           in case the rest is then cheaper. */
        for (unsigned length = 3; length <= match_length[at]; ++length) {
            const unsigned choice = (2u + cost[at + length]) << 8 | 0x20u | length;
            best = choice < best ? choice : best;
        }
        cost[at] = (uint16_t)(best >> 8);
        step[at] = (unsigned char)best;
    }
}

static size_t emit(size_t size, unsigned char* out)
{
    size_t put = 0;
    for (size_t at = 0; at < size;) {
        const unsigned kind = step[at] >> 4, length = step[at] & 15u;
        if (kind == 0)
            out[put++] = bytes[at];
        else if (kind == 1)
            out[put++] = (unsigned char)(bytes[at + 1] ^ 0x80u);
        else if (kind == 2) {
            /* Distance 100 and length 5 give 0x8000 | 800 | 2 = 0x8322. The distance fits 11 bits,
               so the first byte stays within 0x80 to 0xBF. */
            const unsigned code = 0x8000u | (unsigned)match_distance[at] << 3 | (length - 3);
            out[put++] = (unsigned char)(code >> 8);
            out[put++] = (unsigned char)code;
        } else {
            out[put++] = (unsigned char)length;
            memcpy(out + put, bytes + at, length);
            put += length;
        }
        at += length;
    }
    return put;
}

static unsigned char* read_all(const char* path, size_t* size)
{
    const int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return NULL;
    /* The extra byte keeps an empty file from asking malloc for 0 bytes, which may return NULL and
       look like a failure. */
    unsigned char* data = malloc((size_t)st.st_size + 1);
    size_t got = 0;
    while (data != NULL && got < (size_t)st.st_size) {
        const ssize_t n = read(fd, data + got, (size_t)st.st_size - got);
        if (n <= 0)
            return NULL;
        got += (size_t)n;
    }
    close(fd);
    *size = got;
    return data;
}

/* Returns 0 on success. A write may take only part of the data, so the loop goes on from there,
   and a failed close counts as an error. */
static int write_all(const char* path, const unsigned char* data, size_t size)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t at = 0; fd >= 0 && at < size;) {
        const ssize_t n = write(fd, data + at, size - at);
        if (n <= 0)
            return 1;
        at += (size_t)n;
    }
    return fd < 0 || close(fd) != 0;
}

static int decode(const char* book, const char* text_path)
{
    size_t size;
    const unsigned char* db = read_all(book, &size);
    if (db == NULL || size < HEADER_SIZE)
        return 2;
    /* Record 0 is the book's header, so the text begins at record 1. A record ends at the next
       one's offset, the last at the end of the file. */
    const unsigned records = (unsigned)db[76] << 8 | db[77];
    unsigned char* text = malloc((size_t)records * RECORD + 1);
    size_t out = 0;
    for (unsigned r = 1; r < records; ++r) {
        const unsigned char* e = db + HEADER_SIZE + 8u * r;
        const size_t from = (size_t)e[0] << 24 | (size_t)e[1] << 16 | (size_t)e[2] << 8 | e[3];
        const size_t to = r + 1 < records ? (size_t)e[8] << 24 | (size_t)e[9] << 16 | (size_t)e[10] << 8 | e[11] : size;
        /* Each record is compressed on its own, so a copy that reaches back before start is
           refused below. */
        const size_t start = out;
        for (size_t at = from; at < to;) {
            const unsigned c = db[at++];
            if (c >= 1 && c <= 8) {
                memcpy(text + out, db + at, c);
                out += c;
                at += c;
            } else if (c < 0x80)
                text[out++] = (unsigned char)c;
            else if (c >= 0xC0) {
                text[out++] = ' ';
                text[out++] = (unsigned char)(c ^ 0x80u);
            } else {
                const unsigned code = c << 8 | db[at++];
                const size_t distance = (code >> 3) & 0x7FFu, length = (code & 7u) + 3;
                if (distance == 0 || distance > out - start)
                    return 1;
                /* Copied byte by byte because a copy may overlap its own output: distance 1
                   repeats the last byte. */
                for (size_t k = 0; k < length; ++k, ++out)
                    text[out] = text[out - distance];
            }
        }
    }
    return write_all(text_path, text, out);
}

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "-d") == 0)
        return decode(argv[2], argv[3]);
    if (argc != 3)
        return 2;
    size_t size;
    const unsigned char* text = read_all(argv[1], &size);
    if (text == NULL)
        return 2;
    const unsigned count = (unsigned)((size + RECORD - 1) / RECORD);
    const size_t front = HEADER_SIZE + 8u * (count + 1) + 2;
    /* The worst record has a run count before every 8 bytes, which makes 4096 / 8 * 9 = 4608
       bytes. */
    unsigned char* db = malloc(front + 16 + (size_t)count * (RECORD / 8 * 9 + 1));
    size_t put = front;
    unsigned char* header = db + put;
    memset(header, 0, 16);
    /* The fields are big-endian: compression type 2 here, and below a record size of 4096, whose
       low byte stays 0. */
    header[1] = 2;
    put32(header + 4, (uint32_t)size);
    header[8] = (unsigned char)(count >> 8);
    header[9] = (unsigned char)count;
    header[10] = RECORD >> 8;
    put += 16;
    put_header(db, (uint16_t)(count + 1));
    memcpy(db + 60, "TEXtREAd", 8);
    put32(db + HEADER_SIZE, (uint32_t)front);
    for (unsigned r = 0; r < count; ++r) {
        const size_t length = size - (size_t)r * RECORD < RECORD ? size - (size_t)r * RECORD : RECORD;
        memcpy(bytes, text + (size_t)r * RECORD, length);
        memset(bytes + length, 0, 16);
        /* The three steps share static arrays: choose reads the matches found here, and emit reads
           the steps that choose leaves, so the order is fixed for each record. */
        find_matches(length);
        choose(length);
        unsigned char* entry = db + HEADER_SIZE + 8u * (r + 1);
        memset(entry, 0, 8);
        put32(entry, (uint32_t)put);
        entry[5] = (unsigned char)((r + 1) >> 16);
        entry[6] = (unsigned char)((r + 1) >> 8);
        entry[7] = (unsigned char)(r + 1);
        put += emit(length, db + put);
    }
    memset(db + HEADER_SIZE + 8u * (count + 1), 0, 2);
    return write_all(argv[2], db, put);
}
