/* The database's front as the floor programs write it: the header, the record list and the gap. */
#ifndef FLOOR_PDB_H
#define FLOOR_PDB_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define HEADER_SIZE 78u
#define PALM_EPOCH_OFFSET 2082844800u

static inline void put32(unsigned char* at, uint32_t v)
{
    at[0] = (unsigned char)(v >> 24);
    at[1] = (unsigned char)(v >> 16);
    at[2] = (unsigned char)(v >> 8);
    at[3] = (unsigned char)v;
}

/* The bench fixes the date with SOURCE_DATE_EPOCH, so that both sides write the same bytes. */
static inline uint32_t floor_date(void)
{
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    uint32_t seconds = 0;
    if (epoch != NULL)
        for (; *epoch >= '0' && *epoch <= '9'; ++epoch)
            seconds = seconds * 10u + (uint32_t)(*epoch - '0');
    return seconds + PALM_EPOCH_OFFSET;
}

/* The default header of kestrel, ending in the record count. */
static inline void put_header(unsigned char* at, uint16_t count)
{
    const uint32_t date = floor_date();
    memset(at, 0, HEADER_SIZE);
    memcpy(at, "Database-Kstr", 13);
    put32(at + 36, date);
    put32(at + 40, date);
    memcpy(at + 60, "KstrKstr", 8);
    at[76] = (unsigned char)(count >> 8);
    at[77] = (unsigned char)count;
}

#endif
