// A zip archive of whole files, stored as they are: a Blob of the archive's
// own headers around the files' Blobs, so that no file is copied into memory
// and archives past 4 GiB take the ZIP64 records. Used by the page's
// "Download all" and, under Node.js, by its tests.
'use strict';

const KestrelZip = (() => {
  const crcTable = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }

  function crcUpdate(crc, bytes) {
    let c = crc ^ 0xFFFFFFFF;
    for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
    return (c ^ 0xFFFFFFFF) >>> 0;
  }

  // Read as it streams, a chunk at a time; cancelled() is asked between chunks.
  async function crcOfBlob(blob, cancelled, progress) {
    let crc = 0;
    const reader = blob.stream().getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return crc;
      if (cancelled && cancelled()) {
        await reader.cancel();
        throw new Error('cancelled');
      }
      crc = crcUpdate(crc, value);
      if (progress) progress(value.length);
    }
  }

  // Little-endian fields, 64-bit ones as two halves (sizes stay exact below 2^53).
  class Fields {
    constructor(size) {
      this.bytes = new Uint8Array(size);
      this.view = new DataView(this.bytes.buffer);
      this.at = 0;
    }
    u16(value) { this.view.setUint16(this.at, value, true); this.at += 2; return this; }
    u32(value) { this.view.setUint32(this.at, value >>> 0, true); this.at += 4; return this; }
    u64(value) { this.u32(value % 0x100000000); return this.u32(Math.floor(value / 0x100000000)); }
    put(bytes) { this.bytes.set(bytes, this.at); this.at += bytes.length; return this; }
  }

  // MS-DOS time and date fields of a local time.
  function dosTime(date) {
    const year = Math.max(date.getFullYear(), 1980);
    return {
      time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
      date: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
    };
  }

  const utf8Flag = 0x0800;
  const max32 = 0xFFFFFFFF;

  // Either slash would put an entry in a directory, or above the one it is unzipped in; a control
  // character (C0, DEL, C1) steers the terminal that lists the archive, and file systems refuse some.
  const unsafeRun = /[\u0000-\u001f\u007f-\u009f/\\]+/g;
  // Windows and macOS compare names without regard to case, and macOS without regard to composition.
  const sameness = (name) => name.normalize('NFC').toLowerCase();

  /// The names the files get in one archive, in order: in each, every run of slashes, backslashes and
  /// control characters becomes one "_", and "." or ".." becomes "_"; a name another entry has (without
  /// regard to case) takes the first of "-2", "-3", ... before its extension that no entry has yet.
  /// For a.pdb, a.pdb, a-2.pdb, A.pdb: a.pdb, a-2.pdb, a-2-2.pdb, A-3.pdb.
  function entryNames(wanted) {
    const taken = new Set();
    // The first suffix still worth trying for each name: every one below it was taken, and stays so.
    const nextSuffix = new Map();
    return wanted.map((asked) => {
      let name = asked.replace(unsafeRun, '_');
      if (name === '' || name === '.' || name === '..') name = '_';
      const dot = name.lastIndexOf('.');
      const stem = dot > 0 ? name.slice(0, dot) : name;
      const extension = dot > 0 ? name.slice(dot) : '';
      const base = sameness(name);
      let suffix = nextSuffix.get(base) ?? 2;
      while (taken.has(sameness(name))) name = `${stem}-${suffix++}${extension}`;
      nextSuffix.set(base, suffix);
      taken.add(sameness(name));
      return name;
    });
  }

  // A folder's part of a path is held to the rules of a name, "/" apart.
  const unsafeInPart = /[\u0000-\u001f\u007f-\u009f\\]/;
  function safePath(name) {
    return name.split('/').every((part) => part !== '' && part !== '.' && part !== '..' && !unsafeInPart.test(part));
  }

  /// entries: [{ name, blob }], each name unique without regard to case and
  /// made of parts that entryNames would leave as they are, joined by "/"
  /// where an entry sits in a folder (an export's memos do); others are refused. options.zip64From: sizes and offsets from which the ZIP64
  /// fields are written (the format's limit, unless a test asks for them
  /// sooner). Resolves to the archive's Blob.
  async function zipBlob(entries, options = {}) {
    const names = entries.map((entry) => entry.name);
    const seen = new Set();
    const refused = names.some((name) => !safePath(name) || seen.size === seen.add(sameness(name)).size);
    if (refused) throw new Error('The .zip entries need unique, safe names.');
    const zip64From = options.zip64From ?? max32;
    const stamp = dosTime(options.date ?? new Date());
    const parts = [];
    const central = [];
    let offset = 0;
    for (const entry of entries) {
      const name = new TextEncoder().encode(entry.name);
      const size = entry.blob.size;
      const crc = await crcOfBlob(entry.blob, options.cancelled, options.progress);
      const large = size >= zip64From;
      const far = offset >= zip64From;
      const local = new Fields(30 + name.length + (large ? 20 : 0));
      local.u32(0x04034B50).u16(large ? 45 : 20).u16(utf8Flag).u16(0).u16(stamp.time).u16(stamp.date).u32(crc)
        .u32(large ? max32 : size).u32(large ? max32 : size).u16(name.length).u16(large ? 20 : 0).put(name);
      if (large) local.u16(0x0001).u16(16).u64(size).u64(size);
      parts.push(local.bytes, entry.blob);

      const extraSize = (large ? 16 : 0) + (far ? 8 : 0);
      const wide = large || far;
      const record = new Fields(46 + name.length + (wide ? 4 + extraSize : 0));
      record.u32(0x02014B50).u16((3 << 8) | (wide ? 45 : 20)).u16(wide ? 45 : 20).u16(utf8Flag).u16(0)
        .u16(stamp.time).u16(stamp.date).u32(crc).u32(large ? max32 : size).u32(large ? max32 : size)
        .u16(name.length).u16(wide ? 4 + extraSize : 0).u16(0).u16(0).u16(0).u32((0o100644 << 16) >>> 0)
        .u32(far ? max32 : offset).put(name);
      if (wide) {
        record.u16(0x0001).u16(extraSize);
        if (large) record.u64(size).u64(size);
        if (far) record.u64(offset);
      }
      central.push(record.bytes);
      offset += local.bytes.length + size;
    }
    const centralSize = central.reduce((sum, record) => sum + record.length, 0);
    const count = entries.length;
    const wideEnd = offset >= zip64From || centralSize >= zip64From || count >= 0xFFFF;
    const tail = [];
    if (wideEnd) {
      const end64 = new Fields(56 + 20);
      end64.u32(0x06064B50).u64(44).u16((3 << 8) | 45).u16(45).u32(0).u32(0).u64(count).u64(count)
        .u64(centralSize).u64(offset);
      end64.u32(0x07064B50).u32(0).u64(offset + centralSize).u32(1);
      tail.push(end64.bytes);
    }
    const end = new Fields(22);
    end.u32(0x06054B50).u16(0).u16(0).u16(wideEnd ? 0xFFFF : count).u16(wideEnd ? 0xFFFF : count)
      .u32(wideEnd ? max32 : centralSize).u32(wideEnd ? max32 : offset).u16(0);
    tail.push(end.bytes);
    return new Blob([...parts, ...central, ...tail], { type: 'application/zip' });
  }

  return { zipBlob, entryNames, crcUpdate };
})();

if (typeof module === 'object' && module.exports) module.exports = KestrelZip;
