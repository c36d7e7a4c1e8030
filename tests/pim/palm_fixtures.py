"""Hand-made Palm OS PIM databases for the export tests, built from the format's facts."""
import struct

PALM_EPOCH_OFFSET = 2082844800


def date(year, month, day):
    return (year - 1904) << 9 | month << 5 | day


def category_block(names, ids=None, renamed=0, last_id=15):
    names = list(names) + [b""] * (16 - len(names))
    ids = list(ids if ids is not None else range(16)) + [0] * 16
    out = struct.pack(">H", renamed)
    for n in names:
        out += n[:15].ljust(16, b"\0")
    out += bytes(ids[:16]) + bytes([last_id, 0])
    return out


def database(name, type_, creator, records, app_info=b"", created=0xB0000000, modified=0xB0000100):
    """records: a list of (attributes, unique_id, bytes)."""
    count = len(records)
    header = name.ljust(32, b"\0")[:32]
    offset = 78 + 8 * count + 2
    app_offset = offset if app_info else 0
    offset += len(app_info)
    header += struct.pack(">HHIIIIII", 0, 0, created, modified, 0, 0, app_offset, 0)
    header += type_ + creator + struct.pack(">IIH", 0, 0, count)
    entries = b""
    data = b""
    for attributes, uid, body in records:
        entries += struct.pack(">I", offset + len(data)) + bytes([attributes]) + uid.to_bytes(3, "big")
        data += body
    return header + entries + b"\0\0" + app_info + data


def memo_info(names, **kw):
    return category_block(names, **kw) + b"\0\0\0\0" + bytes([0, 0])


def memo_db(records, names=(b"Unfiled", b"Business", b"Personal"), **kw):
    return database(b"MemoDB", b"DATA", b"memo", records, memo_info(names), **kw)


def address_labels():
    words = [b"Last name", b"First name", b"Company", b"Work", b"Home", b"Fax", b"Other", b"E-mail",
             b"Addr(W)", b"City", b"State", b"Zip Code", b"Country", b"Title", b"Custom 1", b"Custom 2",
             b"Custom 3", b"Custom 4", b"Note", b"Main", b"Pager", b"Mobile"]
    return b"".join(w.ljust(16, b"\0") for w in words)


def address_info(names=(b"Unfiled", b"Business", b"Personal", b"QuickList"), labels=None, country=23):
    return (category_block(names) + b"\0\0" + struct.pack(">I", 0) + (labels or address_labels()) +
            bytes([country, 0, 0, 0]))


def contact(fields, labels=(0, 1, 2, 3, 4), display=0, company_offset=None):
    """fields: {index: bytes} for the 19 fields."""
    mask = 0
    strings = b""
    for k in range(19):
        if k in fields:
            mask |= 1 << k
            strings += fields[k] + b"\0"
    options = display << 20
    for k, label in enumerate(labels):
        options |= label << (4 * k)
    if company_offset is None:
        company_offset = 0
        if 2 in fields:
            company_offset = 1 + sum(len(fields[k]) + 1 for k in (0, 1) if k in fields)
    return struct.pack(">IIB", options, mask, company_offset) + strings


def address_db(records, info=None, **kw):
    return database(b"AddressDB", b"DATA", b"addr", records, info if info is not None else address_info(), **kw)


def appointment(day, start=None, end=None, alarm=None, repeat=None, exceptions=None, description=b"",
                note=None, low_flags=0):
    flags = 0
    body = b""
    if alarm is not None:
        flags |= 0x4000
        body += struct.pack(">bB", *alarm)
    if repeat is not None:
        flags |= 0x2000
        kind, end_date, frequency, on, week_start = repeat
        body += struct.pack(">BBHBBBB", kind, 0, end_date, frequency, on, week_start, 0)
    if exceptions is not None:
        flags |= 0x0800
        body += struct.pack(">H", len(exceptions)) + b"".join(struct.pack(">H", e) for e in exceptions)
    if description is not None:
        flags |= 0x0400
        body += description + b"\0"
    if note is not None:
        flags |= 0x1000
        body += note + b"\0"
    times = bytes(start + end) if start is not None else b"\xff\xff\xff\xff"
    return times + struct.pack(">HH", day, flags | low_flags) + body


def datebook_db(records, start_of_week=0, **kw):
    return database(b"DatebookDB", b"DATA", b"date", records,
                    bytes(276) + b"\0\0" + bytes([start_of_week, 0]), **kw)


def task(due, priority, completed=False, description=b"", note=b""):
    return struct.pack(">HB", due, priority | (0x80 if completed else 0)) + description + b"\0" + note + b"\0"


def todo_info(names):
    return category_block(names) + b"\0\0" + struct.pack(">H", 1) + bytes([1, 0])


def todo_db(records, names=(b"Unfiled", b"Business", b"Personal"), **kw):
    return database(b"ToDoDB", b"DATA", b"todo", records, todo_info(names), **kw)
