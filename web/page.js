// The page's part: it reads files, moves bytes between them and the compiled
// module, and shows what the module says. Every rule of the format, of lines
// and of checking lives in the module, the same code as the command line's.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  // Text is fed to the module in pieces of at most this many bytes.
  const feedSize = 1 << 20;
  // Record bytes gather in the module up to this many before they become a Blob: each Blob costs
  // a round trip to the browser's store, so a few large ones are made rather than many small ones.
  const blobSize = 2 << 20;
  // Text files from this size on show a progress bar.
  const progressFrom = 4 << 20;
  // A database is copied into the page's memory to be looked at; past this, it is refused.
  const inspectLimit = 1 << 30;
  // A book's header fields are fitted as a text database's are.
  const modeNumber = { binary: 0, raw: 1, text: 2, book: 2, memos: 2 };
  // Texts, as lines, as an eBook or as memos, are read whole and may have their characters converted.
  const readsText = (mode) => mode === 'text' || mode === 'book' || mode === 'memos';

  let kw = null;
  // What the page keeps in the module between calls, handed to each of them.
  let session = 0;
  const ready = KestrelModule({ print: () => {}, printErr: () => {} }).then((module) => {
    kw = module;
    session = kw._kw_session_new();
  });

  // ---- calling the module

  function withStrings(texts, call) {
    const pointers = texts.map((text) => {
      const size = kw.lengthBytesUTF8(text) + 1;
      const at = kw._malloc(size);
      kw.stringToUTF8(text, at, size);
      return at;
    });
    try {
      return call(...pointers);
    } finally {
      pointers.forEach((at) => kw._free(at));
    }
  }

  const text = (at) => kw.UTF8ToString(at);
  const message = () => text(kw._kw_message(session)).trim();
  function takeOutput() {
    const at = kw._kw_output_data(session);
    const size = kw._kw_output_size(session);
    const bytes = kw.HEAPU8.slice(at, at + size);
    kw._kw_output_clear(session);
    return bytes;
  }
  // A Blob copies the bytes as it is made, so the module's memory is read in place.
  function takeBlob() {
    const at = kw._kw_output_data(session);
    const blob = new Blob([kw.HEAPU8.subarray(at, at + kw._kw_output_size(session))]);
    kw._kw_output_clear(session);
    return blob;
  }
  const outputText = () => new TextDecoder('latin1').decode(takeOutput());

  // ---- the choices

  // Text batches up to this size are converted again as soon as a setting changes; larger ones wait for
  // "Convert again", since reading them takes a while.
  const reconvertLimit = 64 << 20;
  const formNames = ['', 'UTF-8', 'UTF-16 (little-endian)', 'UTF-16 (big-endian)'];
  const checkboxName = '“Convert characters to the device\'s (Windows-1252)”';

  function choices() {
    const mode = document.querySelector('input[name=mode]:checked').value;
    return {
      mode,
      name: $('name').value,
      type: $('type').value,
      creator: $('creator').value,
      backup: $('backup').checked,
      readOnly: $('read-only').checked,
      date: $('date').value.trim(),
      characters: readsText(mode) && $('characters').checked,
      paragraphs: mode === 'book' && $('paragraphs').checked,
    };
  }

  const utf8Bytes = (value) => new TextEncoder().encode(value).length;
  const isAscii = (value) => /^[\x00-\x7f]*$/.test(value);

  // How many bytes a value takes, said as the field holds it.
  function tooLong(value, bytes, what, room, converted) {
    const encoding = converted ? ' in Windows-1252' : isAscii(value) ? '' : ' in UTF-8';
    return `${value} is ${bytes} bytes${encoding}; ${what} holds ${room}`;
  }

  function nameProblem(value, chosen) {
    if (value === '') return null;
    kw._kw_characters(session, chosen.characters ? 1 : 0);
    const bytes = withStrings([value], (at) => kw._kw_name_bytes(session, at));
    return bytes > 31 ? tooLong(value, bytes, 'a database name', 31, chosen.characters) : null;
  }

  // The module says whether a date fits; the page says why not.
  function dateProblem(value) {
    if (value === '') return null;
    const fits = withStrings(['', '', '', value], (n, t, c, d) => kw._kw_configure(session, n, t, c, 0, 0, 0, d, 0)) === 0;
    if (fits) return null;
    if (!/^[0-9]+$/.test(value)) {
      return `${value} is not a number of seconds: give whole seconds since 1970 in digits ` +
        '(1700000000 is November 2023), or leave the field empty for the time of converting';
    }
    return `${value} is past the largest date the field takes, 18446744073709551615 seconds`;
  }

  function markField(input, errorId, problem) {
    const said = $(errorId);
    if (problem) {
      input.setAttribute('aria-invalid', 'true');
      said.textContent = problem;
      said.hidden = false;
    } else {
      input.removeAttribute('aria-invalid');
      said.textContent = '';
      said.hidden = true;
    }
  }

  // Marks each field that does not fit; true when all do.
  function validate(chosen) {
    const problems = {
      name: nameProblem(chosen.name, chosen),
      type: utf8Bytes(chosen.type) > 4 ? tooLong(chosen.type, utf8Bytes(chosen.type), 'a type', 4) : null,
      creator: utf8Bytes(chosen.creator) > 4 ? tooLong(chosen.creator, utf8Bytes(chosen.creator), 'a creator', 4) : null,
      date: dateProblem(chosen.date),
    };
    for (const field of ['name', 'type', 'creator', 'date']) markField($(field), `${field}-error`, problems[field]);
    return Object.values(problems).every((problem) => problem === null);
  }

  // ---- converting

  const objectUrls = [];
  // The chosen files, each with its card, the name typed on it and what was made of it.
  let entries = [];
  let cancelled = false;

  class Cancelled extends Error {}

  function showWork(label, fraction) {
    $('work').hidden = false;
    const percent = Math.floor(fraction * 100);
    $('work-text').textContent = `${label}: ${percent} % done`;
    $('work-bar').value = fraction;
  }
  const hideWork = () => { $('work').hidden = true; };

  // The text is read as a stream, each chunk asked for before the one before
  // it is worked on, so that the browser reads while the module scans.
  // A text database's records come out as the text is fed; a book's whole database comes at the end.
  const textCalls = {
    text: { begin: (name) => kw._kw_text_begin(session, name), feed: (at, size) => kw._kw_text_feed(session, at, size),
      end: () => kw._kw_text_end(session) },
    book: { begin: (name) => kw._kw_book_begin(session, name), feed: (at, size) => kw._kw_book_feed(session, at, size),
      end: () => kw._kw_book_end(session) },
    // A memo's file is named in messages by its path in the folder; its end is asked for apart.
    memo: { begin: () => withStrings([memoShown], (at) => kw._kw_memo_begin(session, at)),
      feed: (at, size) => kw._kw_memo_feed(session, at, size), end: () => 0 },
  };
  let memoShown = '';

  async function readText(file, progress, mode) {
    const calls = textCalls[mode];
    let room = 0;
    let buffer = 0;
    let done = 0;
    const parts = [];
    const reader = file.stream().getReader();
    withStrings([file.name], (name) => calls.begin(name));
    try {
      let next = reader.read();
      for (;;) {
        // A file removed or changed since it was chosen can no longer be read.
        const { value, done: finished } = await next.catch(() => {
          throw new Error(`Cannot read input file ${file.name}.`);
        });
        if (finished) break;
        if (cancelled) {
          await reader.cancel();
          throw new Cancelled();
        }
        next = reader.read();
        for (let from = 0; from < value.length; from += feedSize) {
          const piece = value.subarray(from, Math.min(value.length, from + feedSize));
          if (piece.length > room) {
            kw._free(buffer);
            room = piece.length;
            buffer = kw._malloc(room);
          }
          kw.HEAPU8.set(piece, buffer);
          calls.feed(buffer, piece.length);
          if (kw._kw_output_size(session) >= blobSize) parts.push(takeBlob());
        }
        done += value.length;
        if (progress) progress(done / Math.max(file.size, 1));
      }
    } finally {
      kw._free(buffer);
    }
    calls.feed(0, 0);
    parts.push(takeBlob());
    if (calls.end() !== 0) throw new Error(message());
    return new Blob([takeOutput(), ...parts]);
  }

  // Cut to the 31 bytes a name takes on the device, in its characters where they are converted.
  function defaultName(file, chosen) {
    kw._kw_characters(session, chosen.characters ? 1 : 0);
    return withStrings([file.name], (at) => text(kw._kw_default_name(session, at)));
  }
  const effectiveName = (entry, chosen) => entry.custom || chosen.name || defaultName(entry.file, chosen);

  async function convertOne(entry, chosen, progress) {
    const { file } = entry;
    const name = effectiveName(entry, chosen);
    const outputName = withStrings([file.name], (at) => text(kw._kw_output_name(session, at)));
    const configure = () => withStrings([name, chosen.type, chosen.creator, chosen.date], (n, t, c, d) =>
      kw._kw_configure(session, n, t, c, chosen.backup ? 1 : 0, chosen.readOnly ? 1 : 0, modeNumber[chosen.mode], d,
                       Math.floor(Date.now() / 1000)));
    kw._kw_characters(session, chosen.characters ? 1 : 0);
    if (configure() !== 0) throw new Error(message());
    const made = { name, outputName, key: JSON.stringify(chosen), custom: entry.custom, notes: [] };
    if (readsText(chosen.mode)) {
      kw._kw_book_paragraphs(session, chosen.paragraphs ? 1 : 0);
      made.blob = await readText(file, progress, chosen.mode);
      made.wrapped = chosen.mode === 'book' && kw._kw_book_wrapped(session) !== 0;
      made.form = kw._kw_text_form(session);
      made.converted = chosen.characters && made.form !== 0;
      // A text in no Unicode form keeps its bytes: it is read again, converting nothing.
      if (chosen.characters && made.form === 0 && kw._kw_text_non_ascii(session) > 0) {
        kw._kw_characters(session, 0);
        made.blob = await readText(file, progress, chosen.mode);
        kw._kw_characters(session, 1);
      }
      made.replaced = made.converted ? kw._kw_text_replaced(session) : 0;
      made.samples = [];
      for (let k = 0; k < 5; k++) {
        const sample = kw._kw_text_sample(session, k);
        if (sample >= 0) made.samples.push(sample);
      }
      // A book's records hold 4096 bytes of text at most.
      made.longest = chosen.mode === 'text' ? kw._kw_text_longest(session) : 0;
    } else {
      // The file itself goes behind the header: it is never read into the page.
      if (withStrings([file.name], (at) => kw._kw_binary_front(session, file.size, at)) !== 0) throw new Error(message());
      made.blob = new Blob([takeOutput(), file]);
      made.longest = chosen.mode === 'raw' ? file.size : file.size + 4;
    }
    made.notes = notesFor(made, chosen, file);
    return made;
  }

  function sampleText(sample) {
    if (sample >= 0x110000) return `the byte 0x${(sample - 0x110000).toString(16).toUpperCase().padStart(2, '0')}, which is no UTF-8`;
    return `“${String.fromCodePoint(sample)}” (U+${sample.toString(16).toUpperCase().padStart(4, '0')})`;
  }

  const installable = () => kw._kw_installable_record();
  const count = (value) => value.toLocaleString('en-US');

  // What the person should know about a database just made, each with what to do.
  function notesFor(made, chosen, file) {
    const notes = [];
    if (made.longest > installable()) {
      const what = chosen.mode === 'text'
        ? `Its longest line makes a record of ${count(made.longest)} bytes`
        : `As one record${chosen.mode === 'raw' ? '' : ' with its length in front'} this file is ${count(made.longest)} bytes`;
      notes.push(['record-large', `${what}, over the 64 KB (${count(installable())} bytes) a device installs: ` +
        'HotSync and most applications refuse such a record. ' +
        (chosen.mode === 'text' ? 'Break the long lines into shorter ones.' : 'Split the file, or make it smaller.')]);
    }
    if (readsText(chosen.mode) && !made.converted && made.form === 1) {
      notes.push(['utf8', 'This text is UTF-8: a device shows each character beyond ASCII as two or three odd ones ' +
        `(“é” as “Ã©”). Tick ${checkboxName} above.`]);
    }
    if (chosen.mode === 'text' && !made.converted && made.form >= 2) {
      notes.push(['utf16', `This text is ${formNames[made.form]}: every line is cut at its first zero byte, so each ` +
        `record holds a character or less. Tick ${checkboxName} above.`]);
    }
    if (chosen.mode === 'book' && !made.converted && made.form >= 2) {
      notes.push(['utf16', `This text is ${formNames[made.form]}: a device shows a zero byte beside every character ` +
        `of the book. Tick ${checkboxName} above.`]);
    }
    if (made.wrapped && !chosen.paragraphs) {
      notes.push(['wrapped', 'This text looks hard-wrapped: most of its lines end within a few columns of one ' +
        'width, and a reader ends a paragraph at every line end, so the book shows ragged lines. Tick “Join ' +
        'wrapped lines into paragraphs” above.']);
    }
    if (chosen.mode === 'book' && (chosen.type !== 'TEXt' || chosen.creator !== 'REAd')) {
      notes.push(['doc-ids', `Doc readers look for type TEXt and creator REAd; with type “${chosen.type}” and creator ` +
        `“${chosen.creator}” they may not find this book. Set them back to TEXt and REAd above unless a reader ` +
        'of your own looks for these.']);
    }
    if (made.converted && made.replaced > 0) {
      notes.push(['replaced', `${count(made.replaced)} character${made.replaced === 1 ? '' : 's'} of this ` +
        `${formNames[made.form]} text ${made.replaced === 1 ? 'has' : 'have'} nothing like ${made.replaced === 1 ? 'it' : 'them'} ` +
        `on the device and became “?”: ${made.samples.map(sampleText).join(', ')}` +
        `${made.replaced > made.samples.length ? ', …' : ''}. Change them in the text if they matter.`]);
    }
    if (!chosen.characters && !isAscii(made.name)) {
      notes.push(['name', `The name is written in UTF-8, as kestrel writes it, but a device reads names as ` +
        `Windows-1252 and shows “${onDevice(made.name)}”. Give a name in plain ASCII to see it as typed` +
        (readsText(chosen.mode) ? `, or tick ${checkboxName} above.` : '.')]);
    }
    return notes;
  }

  function element(tag, className, content) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (content !== undefined) made.textContent = content;
    return made;
  }

  function sizeText(bytes) {
    if (bytes < 1024) return `${bytes} bytes`;
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes;
    let unit = -1;
    do { value /= 1024; unit++; } while (value >= 1024 && unit < units.length - 1);
    return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]} (${bytes} bytes)`;
  }

  // How a device shows a name's bytes: one Windows-1252 character each.
  const windows1252 = new TextDecoder('windows-1252');
  const onDevice = (name) => windows1252.decode(new TextEncoder().encode(name));

  function downloadLink(blob, fileName, label) {
    const url = URL.createObjectURL(blob);
    objectUrls.push(url);
    const link = element('a', 'button', label);
    link.href = url;
    link.download = fileName;
    return link;
  }

  function saveBlob(blob, fileName) {
    const link = downloadLink(blob, fileName, '');
    document.body.append(link);
    link.click();
    link.remove();
  }

  let cardCount = 0;

  // The name each database's file has in "Download all", which its card shows and its own download takes too.
  function fileNames() {
    const named = entries.filter((entry) => entry.made && !entry.error);
    const names = KestrelZip.entryNames(named.map((entry) => entry.made.outputName));
    return new Map(named.map((entry, k) => [entry, names[k]]));
  }

  // The card shows what was made with the settings as they are, or says why there is nothing to download.
  // names: what fileNames gives, from a caller that renders every card at once.
  function renderCard(entry, names = null) {
    const { item, file, made } = entry;
    item.replaceChildren();
    item.classList.remove('clash');
    item.dataset.file = file.name;
    item.append(element('div', 'source', `${file.name} · ${sizeText(file.size)}`));
    const field = element('div', 'field card-name');
    const label = element('label', '', 'Database name');
    label.htmlFor = entry.nameId;
    const input = element('input');
    input.type = 'text';
    input.id = entry.nameId;
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.value = entry.custom || (made ? made.name : effectiveName(entry, choices()));
    input.setAttribute('aria-describedby', `${entry.nameId}-error`);
    const error = element('p', 'field-error');
    error.id = `${entry.nameId}-error`;
    error.hidden = true;
    if (entry.nameProblem) {
      input.setAttribute('aria-invalid', 'true');
      error.textContent = entry.nameProblem;
      error.hidden = false;
    }
    input.addEventListener('input', () => markStale([entry]));
    input.addEventListener('change', () => renameEntry(entry, input.value));
    field.append(label, input, error);
    item.append(field);
    delete item.dataset.databaseName;
    if (entry.error) {
      item.append(element('p', 'error', entry.error));
      item.dataset.state = 'failed';
      return;
    }
    if (!made) {
      if (entry.stale) item.append(element('p', 'stale', entry.stale.replace(/^Out of date: /, 'Not converted yet: ')));
      item.dataset.state = 'waiting';
      return;
    }
    item.dataset.databaseName = made.name;
    if (made.notes.length > 0) {
      const notes = element('ul', 'notes');
      for (const [kind, words] of made.notes) {
        const note = element('li', 'warning', words);
        note.dataset.kind = kind;
        notes.append(note);
      }
      item.append(notes);
    }
    if (made.converted) {
      item.append(element('p', 'note', `Characters converted from ${formNames[made.form]} to Windows-1252.`));
    }
    const fileName = (names ?? fileNames()).get(entry);
    if (entry.stale) {
      item.append(element('p', 'stale', entry.stale));
      const off = element('button', 'secondary', `Download ${fileName}`);
      off.type = 'button';
      off.disabled = true;
      item.append(off);
      item.dataset.state = 'stale';
      return;
    }
    item.append(downloadLink(made.blob, fileName, `Download ${fileName}`));
    item.dataset.state = 'converted';
  }

  // Two files that would get one name are marked on both cards.
  function markClashes() {
    const byName = new Map();
    for (const entry of entries) {
      if (!entry.made || entry.error) continue;
      byName.set(entry.made.name, [...(byName.get(entry.made.name) || []), entry]);
    }
    let clashes = 0;
    for (const [name, sharing] of byName) {
      if (sharing.length < 2) continue;
      clashes++;
      for (const entry of sharing) {
        const others = sharing.filter((other) => other !== entry).map((other) => other.file.name).join(', ');
        entry.item.classList.add('clash');
        const note = element('p', 'warning clash-warning',
          `Same database name as ${others}: “${name}”. A device keeps one database per name, so installing ` +
          'both replaces one with the other. Give one of them another name in its field above.');
        entry.item.querySelector('.card-name').after(note);
      }
    }
    const warning = $('batch-warning');
    warning.hidden = clashes === 0;
    warning.textContent = clashes === 0 ? '' :
      `${clashes === 1 ? 'Two or more files get one name' : `${clashes} names are shared`}: see the marked cards.`;
  }

  function updateActions() {
    const shown = entries.length > 0;
    $('batch-actions').hidden = !shown;
    $('again').disabled = !shown;
    const ready = entries.some((entry) => entry.made && !entry.error) && entries.every((entry) => !entry.stale || entry.error);
    $('download-all').disabled = !ready;
    $('characters-applies').hidden = !shown;
    const texts = entries.filter((entry) => entry.made && entry.made.form !== undefined);
    const applies = texts.filter((entry) => entry.made.form !== 0);
    $('characters-applies').textContent = texts.length === 0 ? '' : applies.length === 0
      ? 'None of the chosen texts is UTF-8 beyond ASCII or UTF-16: their bytes are kept as they are.'
      : `Applies to ${applies.map((entry) => `${entry.file.name} (${formNames[entry.made.form]})`).join(', ')}.`;
  }

  const staleWords = 'Out of date: a setting changed since this was made. It is converted again once ' +
    'the change is done; press “Convert again” for a large text.';
  function markStale(list, why = staleWords) {
    const chosen = choices();
    for (const entry of list) {
      // One being converted is looked at again once it is done.
      if (entry.error || entry.busy) continue;
      if (!entry.made) {
        if (entry.stale !== why) {
          entry.stale = why;
          renderCard(entry);
        }
        continue;
      }
      const typed = entry.item.querySelector('.card-name input');
      const same = entry.made.key === JSON.stringify(chosen) && (!typed || typed.value === entry.made.name);
      if (same ? !entry.stale : entry.stale === why) continue;
      entry.stale = same ? null : why;
      const focused = document.activeElement;
      const at = focused && focused.id === entry.nameId ? focused.selectionStart : null;
      renderCard(entry);
      if (at !== null) {
        const again = $(entry.nameId);
        again.focus();
        again.setSelectionRange(at, at);
      }
    }
    updateActions();
  }

  // Converts the entries with the settings shown; scroll brings the first new result into view.
  async function convertEntries(list, { scroll = false } = {}) {
    await ready;
    const chosen = choices();
    if (!validate(chosen)) {
      markStale(entries, 'Out of date: a setting above does not fit. Nothing is converted until it does.');
      $('results').dataset.done = String(Date.now());
      return;
    }
    if (chosen.mode === 'memos') {
      await convertMemos(chosen);
      return;
    }
    memoCard?.remove();
    memoCard = null;
    for (const entry of entries) if (!entry.item.isConnected) $('results').append(entry.item);
    cancelled = false;
    const textBytes = readsText(chosen.mode) ? list.reduce((sum, entry) => sum + entry.file.size, 0) : 0;
    const showProgress = textBytes >= progressFrom;
    let doneBytes = 0;
    const results = $('results');
    const announce = $('announce');
    announce.textContent = '';
    try {
      for (const [index, entry] of list.entries()) {
        entry.made = null;
        entry.error = null;
        entry.stale = null;
        entry.nameProblem = entry.custom ? nameProblem(entry.custom, chosen) : null;
        if (entry.nameProblem) {
          entry.error = 'Nothing is made until the name fits.';
          renderCard(entry);
          continue;
        }
        renderCard(entry);
        const label = list.length > 1 ? `Converting ${entry.file.name} (${index + 1} of ${list.length})` : `Converting ${entry.file.name}`;
        const progress = showProgress ? (fraction) => showWork(label, (doneBytes + fraction * entry.file.size) / textBytes) : null;
        if (progress) {
          progress(0);
          if (scroll && index === 0) $('work').scrollIntoView({ block: 'start' });
        }
        entry.busy = true;
        try {
          entry.made = await convertOne(entry, chosen, progress);
        } catch (error) {
          if (error instanceof Cancelled) throw error;
          entry.error = error.message;
        } finally {
          entry.busy = false;
        }
        // A setting typed in meanwhile makes it out of date at once; its change converts it again.
        if (entry.made && entry.made.key !== JSON.stringify(choices())) entry.stale = staleWords;
        doneBytes += entry.file.size;
        renderCard(entry);
        if (scroll && index === 0) entry.item.scrollIntoView({ block: 'start' });
      }
    } catch (error) {
      if (!(error instanceof Cancelled)) throw error;
      // A cancelled conversion leaves nothing to download.
      for (const entry of entries) {
        entry.made = null;
        entry.error = null;
      }
      results.replaceChildren();
      entries.forEach((entry) => entry.item.remove());
      announce.textContent = 'Cancelled: nothing was made. Press “Convert again” to start over.';
      $('batch-warning').hidden = true;
      return;
    } finally {
      hideWork();
      updateActions();
      // The tests read how much memory the module holds: big files never pass through it whole.
      results.dataset.memory = String(kw.HEAPU8.length);
      results.dataset.done = String(Date.now());
    }
    const names = fileNames();
    for (const entry of entries) if (entry.made && !entry.stale) renderCard(entry, names);
    markClashes();
    const made = list.filter((entry) => entry.made).length;
    const warned = list.filter((entry) => entry.made && entry.made.notes.length > 0).length;
    const failed = list.filter((entry) => entry.error).length;
    announce.textContent = `${made} database${made === 1 ? '' : 's'} made` +
      (warned ? `, ${warned} with a warning` : '') + (failed ? `; ${failed} could not be made` : '') + '.';
    updateActions();
  }

  // ---- memos

  // The one card of a Memo Pad database, in place of the files' own.
  let memoCard = null;

  function utf8Compare(a, b) {
    const x = new TextEncoder().encode(a);
    const y = new TextEncoder().encode(b);
    for (let k = 0; k < Math.min(x.length, y.length); k++) if (x[k] !== y[k]) return x[k] - y[k];
    return x.length - y.length;
  }

  // The files in the order kestrel-make memos takes them: a folder's by name, part by part in byte order,
  // each file of a sub-folder in that folder's category, dot files left out; files chosen one by one after.
  function memoFiles(list) {
    const parts = (entry) => (entry.file.webkitRelativePath || entry.file.name).split('/');
    const kept = list.filter((entry) => !parts(entry).some((part) => part.startsWith('.')));
    const inFolders = kept.filter((entry) => entry.file.webkitRelativePath);
    inFolders.sort((a, b) => {
      const p = parts(a);
      const q = parts(b);
      for (let k = 0; k < Math.min(p.length, q.length); k++) {
        const order = utf8Compare(p[k], q[k]);
        if (order !== 0) return order;
      }
      return p.length - q.length;
    });
    return [...inFolders, ...kept.filter((entry) => !entry.file.webkitRelativePath)].map((entry) => {
      const p = parts(entry);
      return { entry, shown: p.join('/'), category: p.length === 3 ? p[1] : '',
        tooDeep: p.length > 3 ? p.slice(0, -1).join('/') : null };
    });
  }

  // The database's file name: its name, with what a file name may not hold made harmless.
  const memoFileName = (name) => `${name.replace(/[/\\]/g, '_').replace(/^\./, '_')}.pdb`;

  async function convertMemos(chosen) {
    const results = $('results');
    for (const entry of entries) entry.item.remove();
    memoCard?.remove();
    memoCard = element('li');
    results.append(memoCard);
    const files = memoFiles(entries);
    const notes = [];
    const name = chosen.name;
    const outputName = memoFileName(name || 'MemoDB');
    let error = null;
    let blob = null;
    let memoCount = 0;
    try {
      kw._kw_characters(session, chosen.characters ? 1 : 0);
      if (withStrings(['', 'DATA', 'memo', chosen.date], (n, t, c, d) => kw._kw_configure(session, n, t, c, 0, 0, 2, d,
        Math.floor(Date.now() / 1000))) !== 0) throw new Error(message());
      kw._kw_memos_begin(session, 0, 0, 0);
      for (const { entry, shown, category, tooDeep } of files) {
        if (tooDeep) throw new Error(`${tooDeep} is a folder inside a category; categories are one level deep.`);
        if (withStrings([category], (at) => kw._kw_memo_category(session, at)) !== 0) throw new Error(message());
        memoShown = shown;
        await readText(entry.file, null, 'memo');
        let status = kw._kw_memo_end(session);
        // A text in no Unicode form keeps its bytes: it is read again, converting nothing.
        if (status === 4) {
          kw._kw_characters(session, 0);
          await readText(entry.file, null, 'memo');
          kw._kw_characters(session, 1);
          status = kw._kw_memo_end(session);
        }
        if (status === 3) notes.push(['empty', message()]);
        else if (status !== 0) throw new Error(message());
      }
      memoCount = kw._kw_memos_count(session);
      const replaced = kw._kw_memos_replaced(session);
      if (withStrings([name, outputName], (n, f) => kw._kw_memos_end(session, n, f)) !== 0) throw new Error(message());
      notes.push(['replaces', `${message().replace(/^installing/, 'Installing')}`]);
      if (replaced > 0) {
        notes.push(['replaced', `${count(replaced)} character${replaced === 1 ? '' : 's'} of these texts ` +
          `${replaced === 1 ? 'has' : 'have'} nothing like ${replaced === 1 ? 'it' : 'them'} on the device and became “?”.`]);
      }
      blob = new Blob([takeOutput()]);
    } catch (caught) {
      if (caught instanceof Cancelled) throw caught;
      error = caught.message;
    }
    memoCard.dataset.file = outputName;
    memoCard.append(element('div', 'source', `${files.length} file${files.length === 1 ? '' : 's'} into ${outputName}`));
    if (error) {
      memoCard.append(element('p', 'error', `Nothing is made: ${error}`));
      memoCard.dataset.state = 'failed';
    } else {
      memoCard.dataset.databaseName = name || 'MemoDB';
      const list = element('ul', 'notes');
      for (const [kind, words] of notes) {
        const note = element('li', kind === 'empty' || kind === 'replaced' ? 'warning' : 'note', words);
        note.dataset.kind = kind;
        list.append(note);
      }
      memoCard.append(element('p', 'note', `${memoCount} memo${memoCount === 1 ? '' : 's'}.`), list,
        downloadLink(blob, outputName, `Download ${outputName}`));
      memoCard.dataset.state = 'converted';
    }
    $('batch-actions').hidden = false;
    $('download-all').disabled = true;
    $('announce').textContent = error ? 'The memos could not be made.' : `${outputName} made, ${memoCount} memo${memoCount === 1 ? '' : 's'}.`;
    results.dataset.done = String(Date.now());
  }

  async function chooseFiles(files) {
    await ready;
    objectUrls.splice(0).forEach((url) => URL.revokeObjectURL(url));
    const results = $('results');
    results.replaceChildren();
    entries = files.map((file) => {
      const item = element('li');
      results.append(item);
      return { file, item, custom: '', made: null, error: null, stale: null, nameId: `card-name-${++cardCount}` };
    });
    $('files-chosen').textContent = files.length === 1 ? `Chosen: ${files[0].name} (${sizeText(files[0].size)})`
      : `Chosen: ${files.length} files, ${files.map((file) => file.name).join(', ')}`;
    await convertEntries(entries, { scroll: true });
  }

  // A changed setting applies to what is offered: converted again at once where that is cheap.
  async function applySettings() {
    await ready;
    const chosen = choices();
    if (!validate(chosen)) {
      markStale(entries, 'Out of date: a setting above does not fit. Nothing is converted until it does.');
      return;
    }
    if (entries.length === 0) return;
    const textBytes = readsText(chosen.mode) ? entries.reduce((sum, entry) => sum + entry.file.size, 0) : 0;
    if (textBytes > reconvertLimit) {
      markStale(entries, 'Out of date: the settings changed since this was made. Press “Convert again” to convert ' +
        'these large texts with them.');
      return;
    }
    await convertEntries(entries);
  }

  async function renameEntry(entry, value) {
    await ready;
    entry.custom = value.trim() === '' ? '' : value;
    await convertEntries([entry]);
    const names = fileNames();
    for (const other of entries) if (other !== entry && other.made) renderCard(other, names);
    markClashes();
  }

  async function downloadAll() {
    await ready;
    const made = entries.filter((entry) => entry.made && !entry.error && !entry.stale);
    const names = fileNames();
    const parts = made.map((entry) => ({ name: names.get(entry), blob: entry.made.blob }));
    const total = parts.reduce((sum, part) => sum + part.blob.size, 0);
    let done = 0;
    cancelled = false;
    try {
      const zip = await KestrelZip.zipBlob(parts, {
        cancelled: () => cancelled,
        progress: total >= progressFrom ? (bytes) => { done += bytes; showWork('Putting the databases in one .zip', done / total); } : null,
      });
      saveBlob(zip, 'databases.zip');
      $('announce').textContent = `Saved ${parts.length} database${parts.length === 1 ? '' : 's'} as databases.zip.`;
    } catch (error) {
      $('announce').textContent = cancelled ? 'Cancelled: no .zip was made.' : error.message;
    } finally {
      hideWork();
    }
  }

  // ---- looking inside a database

  // What a file's first bytes say it is.
  const signatures = [
    ['.png', [0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]], ['.jpg', [0xFF, 0xD8, 0xFF]],
    ['.gif', [0x47, 0x49, 0x46, 0x38]], ['.bmp', [0x42, 0x4D]], ['.pdf', [0x25, 0x50, 0x44, 0x46, 0x2D]],
    ['.zip', [0x50, 0x4B, 0x03, 0x04]],
  ];
  function extensionOf(bytes) {
    for (const [extension, magic] of signatures) {
      if (bytes.length >= magic.length && magic.every((byte, k) => bytes[k] === byte)) return extension;
    }
    // Plain text: no control character but tabs and line ends in its first 4 KiB, read as UTF-8 or a
    // single-byte set; a record's terminating zero bytes are no part of it.
    let end = Math.min(bytes.length, 4096);
    if (end === bytes.length) while (end > 0 && bytes[end - 1] === 0) end--;
    const head = bytes.subarray(0, end);
    const plain = head.length > 0 && head.every((byte) => byte >= 0x20 || byte === 0x09 || byte === 0x0A || byte === 0x0D);
    return plain ? '.txt' : '.bin';
  }

  // Named after the database's file, with what a download may not carry taken out.
  function unpackName(fileName, bytes, extension = extensionOf(bytes)) {
    const stem = fileName.replace(/\.[^.]*$/, '').replace(/[\x00-\x1f\x7f/\\:*?"<>|]+/g, '_').replace(/^[.\s]+/, '');
    return `${stem || 'unpacked'}${extension}`;
  }

  // kestrel-dump names a shell command for texts a device shows wrongly; here the page converts them itself.
  const pageAdvice = 'unpack it as lines and convert it above, with Text and “Convert characters to the device\'s ' +
    '(Windows-1252)” ticked';
  function ownAdvice(line) {
    const book = line.indexOf('; kestrel.html makes an eBook of a text');
    if (book >= 0) return `${line.slice(0, book)}; make an eBook of the text above, with “eBook (Doc): to read on the device”`;
    const command = line.search(/\biconv\b/);
    if (command < 0) return line;
    const cut = line.lastIndexOf(';', command);
    return `${cut >= 0 ? line.slice(0, cut) : line.slice(0, command).replace(/[\s:]+$/, '')}; ${pageAdvice}`;
  }

  function headerTable(info) {
    const rows = [
      ['Name', JSON.stringify(info.name_cp1252) + (info.name_terminated ? '' : ' (no zero byte in its 32 bytes)')],
      ['Attributes', `0x${info.attributes.toString(16).padStart(4, '0')}${info.attribute_names.length ? ' ' + info.attribute_names.join(', ') : ''}`],
      ['Version', info.version],
      ['Created', dateText(info, 'creation_date')],
      ['Modified', dateText(info, 'modification_date')],
      ['Backed up', dateText(info, 'backup_date')],
      ['Modification number', info.modification_number],
      ['Application info', block(info.app_info)],
      ['Sort info', block(info.sort_info)],
      ['Type', JSON.stringify(info.type)],
      ['Creator', JSON.stringify(info.creator)],
      ['Unique ID seed', info.unique_id_seed],
      ['Next record list', info.next_record_list],
      ['Records', `${info.record_count}${info.resource_database ? ' resources' : ''}` +
        (info.records_present < info.record_count ? `, of which ${info.records_present} have their entry inside the file` : '')],
    ];
    const table = element('table', 'header-fields');
    for (const [label, value] of rows) {
      const row = element('tr');
      row.append(element('th', '', label), element('td', '', String(value)));
      table.append(row);
    }
    return table;
  }

  // The Doc header of an eBook, and what its records hold, as kestrel-dump shows them.
  function docTable(doc) {
    const rows = [
      ['Compression', `${doc.compression} (${doc.compression === 2 ? 'Doc compression' : 'none'})`],
      ['Text length', `${doc.text_length} bytes`],
      ['Text records', doc.record_count],
      ['Record size', doc.record_size],
      ['Reading position', doc.reading_position],
      ['Text held', `${doc.text_held} bytes in ${doc.text_records_present} record${doc.text_records_present === 1 ? '' : 's'}` +
        (doc.short_records > 0 ? `, ${doc.short_records} in the middle shorter than 4096 bytes` : '')],
      ['After the text', `${doc.records_after_text} record${doc.records_after_text === 1 ? '' : 's'}` +
        (doc.records_after_text > 0 ? ' (bookmarks or the like)' : '')],
    ];
    const table = element('table', 'header-fields doc-fields');
    for (const [label, value] of rows) {
      const row = element('tr');
      row.append(element('th', '', label), element('td', '', String(value)));
      table.append(row);
    }
    return table;
  }

  // As kestrel-dump shows a date: never set, from 1904, or both ways when its top bit is clear.
  function dateText(info, key) {
    const raw = `(0x${info[key].toString(16).padStart(8, '0')})`;
    if (info[`${key}_utc`] === null) return `never ${raw}`;
    const from1970 = info[`${key}_1970_utc`];
    return from1970 === undefined ? `${info[`${key}_utc`]} ${raw}` : `${info[`${key}_utc`]}, or ${from1970} counted from 1970 ${raw}`;
  }

  function block(value) {
    if (value === null) return 'none';
    if (value.fault) return `offset ${value.offset}, ${value.fault}`;
    return `offset ${value.offset}, ${value.length} bytes`;
  }

  // Header, record list, records and what else lies in the file, each to scale.
  function picture(info) {
    const pieces = [];
    const size = info.size;
    const headerEnd = kw._kw_inspect_header_end(session);
    const listEnd = kw._kw_inspect_list_end(session);
    const installable = kw._kw_installable_record();
    pieces.push({ from: 0, to: headerEnd, kind: 'header', label: 'header' });
    if (listEnd > headerEnd) pieces.push({ from: headerEnd, to: listEnd, kind: 'list', label: 'record list' });
    let at = listEnd;
    info.records.forEach((record, index) => {
      if (record.length === null) return;
      if (record.offset > at) pieces.push({ from: at, to: record.offset, kind: at === listEnd ? 'gap' : 'other', label: 'other bytes' });
      const large = record.length > installable;
      pieces.push({ from: record.offset, to: record.offset + record.length,
        kind: `record${index % 2 ? ' odd' : ''}${large ? ' large' : ''}`,
        label: `record ${index}, ${record.length} bytes${large ? ', over 64 KB' : ''}` });
      at = Math.max(at, record.offset + record.length);
    });
    if (at < size) pieces.push({ from: at, to: size, kind: 'other', label: 'other bytes' });
    const bar = element('div', 'picture');
    bar.setAttribute('role', 'img');
    const large = info.records.filter((record) => record.length > installable).length;
    bar.setAttribute('aria-label', `The file's ${size} bytes: ${pieces.length} parts` +
      (large ? `, ${large} records over 64 KB` : ''));
    for (const piece of pieces) {
      const span = element('span', piece.kind);
      span.style.flexGrow = String(Math.max(piece.to - piece.from, 0));
      span.title = `${piece.label}: bytes ${piece.from} to ${piece.to}`;
      bar.append(span);
    }
    const legend = element('ul', 'legend');
    for (const [kind, label] of [['header', 'header'], ['list', 'record list'], ['record', 'records'],
      ['record large', 'records over 64 KB'], ['other', 'gap and other bytes']]) {
      const entry = element('li');
      entry.append(element('span', kind), label);
      legend.append(entry);
    }
    return [bar, legend];
  }

  function recordTable(info) {
    const shown = info.records.slice(0, 500);
    const table = element('table', 'records');
    const head = element('tr');
    for (const label of ['Record', 'Offset', 'Length', info.resource_database ? 'Type' : 'Attributes',
      info.resource_database ? 'ID' : 'Unique ID', 'First bytes as text', 'As hex']) head.append(element('th', '', label));
    table.append(head);
    for (const record of shown) {
      const row = element('tr');
      const cells = [[record.index, 'num'], [record.offset, 'num'],
        [record.length === null ? record.fault : record.length, 'num'],
        [info.resource_database ? record.type : `0x${record.attributes.toString(16).padStart(2, '0')} ` +
          [...record.attribute_names, ...(record.category === null ? [] : [`category ${record.category}`])].join(' '), ''],
        [info.resource_database ? record.id : `0x${record.unique_id.toString(16).padStart(6, '0')}`, ''],
        [record.text, 'bytes'], [record.hex, 'bytes']];
      for (const [value, className] of cells) row.append(element('td', className, String(value)));
      table.append(row);
    }
    // Wider than a phone: the records scroll sideways, by keyboard too.
    const wrap = element('div', 'scroll');
    wrap.tabIndex = 0;
    wrap.setAttribute('role', 'region');
    wrap.setAttribute('aria-label', 'Records (scrolls sideways)');
    wrap.append(table);
    if (info.records.length > shown.length) wrap.append(element('p', 'hint', `and ${info.records.length - shown.length} more records`));
    return wrap;
  }

  // --check's findings, with the page's choice of what to check the file as.
  function checkSection(file) {
    const checkAs = $('check-as').value;
    const problems = withStrings([file.name], (at) => kw._kw_inspect_check(session, at, checkAs === '' ? -1 : modeNumber[checkAs])) !== 0;
    const findings = outputText().split('\n').filter((line) => line !== '');
    const nodes = [element('h4', '', 'Check')];
    if (!problems) {
      nodes.push(element('p', 'ok', 'No problems: nothing here that a device or a common reader would refuse.'));
    } else {
      const list = element('ul', 'findings');
      for (const line of findings) list.append(element('li', '', ownAdvice(line)));
      nodes.push(list);
    }
    return { problems, nodes };
  }

  // ---- the data of a built-in application, as kestrel-dump --export writes it

  const exportLabels = {
    1: 'Export memos (zip of text files)', 2: 'Export contacts (vCard)',
    3: 'Export calendar (iCalendar)', 4: 'Export tasks (iCalendar)',
  };

  function exportSection(file, application) {
    const nodes = [element('h4', '', 'Export')];
    if (application < 0) {
      nodes.push(element('p', 'hint', 'A Contacts database of Palm OS 5: shown as records; its export is not offered, since its layout is not settled.'));
      return nodes;
    }
    const box = element('div', 'unpack');
    const said = element('p', 'unpack-message');
    said.setAttribute('role', 'status');
    const button = element('button', 'secondary', exportLabels[application]);
    button.type = 'button';
    button.dataset.mode = 'export';
    button.addEventListener('click', async () => {
      // The same bytes as kestrel-dump --export, file for file.
      kw._kw_export_names_clear(session);
      const count = withStrings([file.name], (at) => kw._kw_inspect_export(session, at, inspectCharset()));
      const files = [];
      for (let k = 0; k < count; k++) {
        const at = kw._kw_export_data(session, k);
        const size = kw._kw_export_size(session, k);
        files.push({ name: text(kw._kw_export_name(session, k)), blob: new Blob([kw.HEAPU8.slice(at, at + size)]) });
      }
      const notes = message().trim();
      kw._kw_export_clear(session);
      if (count <= 0) {
        said.textContent = 'Nothing to export: the database holds no records.';
      } else if (application === 1) {
        const base = files[0].name.split('/')[0];
        saveBlob(await KestrelZip.zipBlob(files, {}), `${base}.zip`);
        said.textContent = `Exported ${count} memo${count === 1 ? '' : 's'} as ${base}.zip.`;
      } else {
        saveBlob(files[0].blob, files[0].name);
        said.textContent = `Exported as ${files[0].name}.`;
      }
      if (notes !== '') said.textContent += ` ${notes.split('\n').join(' ')}`;
    });
    box.append(button);
    nodes.push(box, said);
    return nodes;
  }

  // Every database of a known application among the files, exported into one zip, as
  // kestrel-dump --export writes them into one folder; the others are named as skipped.
  async function exportAll(files) {
    await ready;
    const said = $('export-all-said');
    const databases = files.filter((file) => /\.pdb$/i.test(file.name) && file.size <= inspectLimit);
    const parts = [];
    const skipped = [];
    kw._kw_export_names_clear(session);
    for (const file of databases) {
      const bytes = new Uint8Array(await file.arrayBuffer());
      kw.HEAPU8.set(bytes, kw._kw_inspect_buffer(session, bytes.length));
      const isDatabase = withStrings([file.name], (at) => kw._kw_inspect_show(session, at)) === 0;
      takeOutput();
      const count = isDatabase ? withStrings([file.name], (at) => kw._kw_inspect_export(session, at, inspectCharset())) : -1;
      if (count < 0) {
        skipped.push(file.name);
        continue;
      }
      for (let k = 0; k < count; k++) {
        const at = kw._kw_export_data(session, k);
        parts.push({ name: text(kw._kw_export_name(session, k)),
          blob: new Blob([kw.HEAPU8.slice(at, at + kw._kw_export_size(session, k))]) });
      }
      kw._kw_export_clear(session);
    }
    kw._kw_export_names_clear(session);
    inspectedFile = null;
    if (parts.length === 0) {
      said.textContent = `Nothing to export: no database of Memo Pad, Address Book, Date Book or To Do among the ${files.length} files.`;
      return;
    }
    saveBlob(await KestrelZip.zipBlob(parts, {}), 'palm-export.zip');
    said.textContent = `Exported ${parts.length} file${parts.length === 1 ? '' : 's'} as palm-export.zip` +
      (skipped.length > 0 ? `; skipped, of no known application: ${skipped.join(', ')}.` : '.');
  }

  let inspectedFile = null;

  // The device's character set the inspector decodes text with, as kestrel-dump's
  // --charset numbers it (0 palm-latin, 1 cp1252, 2 shift-jis): whatever turns
  // the device's bytes into text for a person asks here.
  function inspectCharset() {
    return Number($('inspect-charset').value);
  }

  // What kestrel-dump says once on standard error, said beside the choice:
  // null where the text gives no hint or Shift-JIS is chosen already.
  function charsetHint() {
    if (inspectCharset() === 2 || kw._kw_charset_hint(session) !== 1) return null;
    const hint = element('p', 'charset-hint', 'This text reads as Japanese: Shift-JIS may be meant; ' +
      'choose it under “The device\'s characters” above.');
    hint.setAttribute('role', 'note');
    return hint;
  }

  async function inspect(file) {
    await ready;
    inspectedFile = file;
    $('inspect-chosen').textContent = `Chosen: ${file.name} (${sizeText(file.size)})`;
    const view = $('inspection');
    const announce = $('inspect-announce');
    view.replaceChildren();
    view.dataset.state = 'busy';
    const title = element('h3', '', file.name);
    view.append(title);
    const done = (state, words) => {
      view.dataset.state = state;
      announce.textContent = words;
      title.scrollIntoView({ block: 'start' });
    };
    if (file.size > inspectLimit) {
      view.append(element('p', 'error', `${file.name} is ${sizeText(file.size)}; the page looks inside databases of up to 1 GiB.`));
      done('failed', `${file.name} is too large to look inside.`);
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    kw.HEAPU8.set(bytes, kw._kw_inspect_buffer(session, bytes.length));
    // Bytes that are no database are said to be so once, in plain words, and why after; nothing else is shown.
    const isDatabase = withStrings([file.name], (at) => kw._kw_inspect_show(session, at)) === 0;
    if (!isDatabase) {
      view.append(element('p', 'error', 'This is not a Palm database.'));
      const why = text(kw._kw_inspect_why(session));
      view.append(element('p', 'detail', `kestrel-dump would say of ${file.name}: ${why.charAt(0).toUpperCase()}${why.slice(1)}.`));
      done('failed', `${file.name} is not a Palm database.`);
      return;
    }
    const shown = outputText();
    withStrings([file.name], (at) => kw._kw_inspect_json(session, at));
    const info = JSON.parse(outputText());
    const checked = checkSection(file);
    view.append(...picture(info));
    view.append(...checked.nodes);
    view.append(element('h4', '', 'Header'), headerTable(info));
    if (info.doc) view.append(element('h4', '', 'Doc eBook, record 0 its header'), docTable(info.doc));
    view.append(element('h4', '', 'Records'), recordTable(info));

    const hint = charsetHint();
    if (hint) view.append(hint);
    view.append(element('h4', '', 'Unpack'));
    const unpack = element('div', 'unpack');
    const said = element('p', 'unpack-message');
    said.setAttribute('role', 'status');
    // Text decoded for a person is a text file, whatever control bytes it holds.
    const save = (status, what, extension) => {
      said.textContent = '';
      said.className = 'unpack-message';
      if (status !== 0) {
        said.textContent = message();
        said.className = 'unpack-message error';
        takeOutput();
        return;
      }
      const unpacked = takeOutput();
      const name = unpackName(file.name, unpacked, extension);
      saveBlob(new Blob([unpacked]), name);
      said.textContent = `Unpacked ${what} as ${name}.`;
    };
    // Only what this database holds is offered.
    // A book's text is what --text gives of it.
    for (const [mode, label] of [['binary', 'the embedded file (--binary)'], ['raw', 'the one record whole (--raw)'],
      ['text', info.doc ? 'the book\'s text' : 'the records as lines (--text)']]) {
      if (kw._kw_unpack_fits(session, modeNumber[mode]) !== 1) continue;
      const button = element('button', 'secondary', `Unpack ${label}`);
      button.type = 'button';
      button.dataset.mode = mode;
      button.addEventListener('click', () => save(kw._kw_unpack(session, modeNumber[mode]), label.replace(/ \(.*/, '')));
      unpack.append(button);
    }
    // The text for a person, decoded as --text --utf8 decodes it.
    if (kw._kw_unpack_fits(session, modeNumber.text) === 1) {
      const button = element('button', 'secondary', `Unpack ${info.doc ? 'the book\'s text' : 'the records as lines'} in UTF-8 (--text --utf8)`);
      button.type = 'button';
      button.dataset.mode = 'utf8';
      button.addEventListener('click', () => {
        const status = kw._kw_unpack_utf8(session, inspectCharset());
        const warning = message();
        save(status, 'the text in UTF-8', '.txt');
        if (status === 0 && warning !== '') said.textContent += ` ${warning.replace(/kestrel-dump: (warning: )?/g, '').trim()}`;
      });
      unpack.append(button);
    }
    if (info.records.length > 0) {
      const pick = element('div', 'field record-pick');
      const label = element('label', '', 'Record to unpack');
      label.htmlFor = 'record-number';
      const number = element('input');
      number.type = 'number';
      number.id = 'record-number';
      number.min = '0';
      number.max = String(info.records.length - 1);
      number.value = '0';
      const button = element('button', 'secondary', 'Unpack this record (--extract)');
      button.type = 'button';
      button.dataset.mode = 'record';
      button.addEventListener('click', () => save(kw._kw_unpack_record(session, Number(number.value) || 0), `record ${Number(number.value) || 0}`));
      pick.append(label, number);
      unpack.append(pick, button);
    }
    view.append(unpack, said);
    const application = kw._kw_inspect_application(session);
    if (application !== 0) view.append(...exportSection(file, application));
    const details = element('details');
    details.append(element('summary', '', 'As kestrel-dump shows it'), element('pre', 'dump-text', shown));
    view.append(details);
    done(checked.problems ? 'problems' : 'clean', `Looked inside ${file.name}: ${info.record_count} records, ` +
      (checked.problems ? 'with problems, listed under Check.' : 'no problems.'));
  }

  // ---- wiring the controls

  // The module holds one conversion or inspection at a time: work asked for
  // while another runs waits for it.
  // The body is marked busy while any of it is pending, for the tests to wait on.
  let work = ready;
  let pending = 0;
  const serially = (task) => (...args) => {
    pending++;
    document.body.dataset.busy = 'yes';
    work = work.catch(() => {}).then(() => task(...args)).finally(() => {
      if (--pending === 0) delete document.body.dataset.busy;
    });
    return work;
  };
  chooseFiles = serially(chooseFiles);
  applySettings = serially(applySettings);
  renameEntry = serially(renameEntry);
  downloadAll = serially(downloadAll);
  inspect = serially(inspect);
  exportAll = serially(exportAll);
  const convertAgain = serially(() => convertEntries(entries, { scroll: true }));

  // Emptied after each choice, so that choosing the same file again converts it again; the page says what was chosen.
  $('files').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    if (files.length > 0) chooseFiles(files);
  });
  // A folder's files carry their path in it, which gives the memos their categories.
  $('folder').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    if (files.length > 0) chooseFiles(files);
  });
  $('inspect-file').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    if (files.length > 0) inspect(files[0]);
  });
  $('check-as').addEventListener('change', () => { if (inspectedFile) inspect(inspectedFile); });
  $('inspect-charset').addEventListener('change', () => { if (inspectedFile) inspect(inspectedFile); });
  for (const id of ['export-files', 'export-folder']) {
    $(id).addEventListener('change', (event) => {
      const files = [...event.target.files];
      event.target.value = '';
      if (files.length > 0) exportAll(files);
    });
  }

  // A setting applies when it is changed, or when its text field is left; while it is typed,
  // what was made with the old value cannot be downloaded.
  const form = $('choices');
  // Choosing an eBook sets the type and creator Doc readers look for, shown
  // in their fields; leaving it gives back what they held, unless the person
  // changed them meanwhile.
  // Memos show Memo Pad's DATA and memo the same way.
  const ownIds = { book: ['TEXt', 'REAd'], memos: ['DATA', 'memo'] };
  let beforeBook = null;
  let shownIds = null;
  function bookIds(mode) {
    const wanted = ownIds[mode] || null;
    if (shownIds !== null && wanted !== shownIds) {
      if ($('type').value === shownIds[0] && $('creator').value === shownIds[1]) {
        $('type').value = beforeBook.type;
        $('creator').value = beforeBook.creator;
      }
      shownIds = null;
      beforeBook = null;
    }
    if (wanted !== null && shownIds === null) {
      beforeBook = { type: $('type').value, creator: $('creator').value };
      $('type').value = wanted[0];
      $('creator').value = wanted[1];
      shownIds = wanted;
    }
  }
  form.addEventListener('change', (event) => {
    if (event.target.id === 'files' || event.target.id === 'folder') return;
    if (event.target.name === 'mode') bookIds(choices().mode);
    $('characters-set').hidden = !readsText(choices().mode);
    $('paragraphs-set').hidden = choices().mode !== 'book';
    $('paragraphs-hint').hidden = choices().mode !== 'book';
    applySettings();
  });
  form.addEventListener('input', (event) => {
    if (event.target.type === 'text') markStale(entries);
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    applySettings();
  });
  bookIds(choices().mode);
  $('characters-set').hidden = !readsText(choices().mode);
  $('paragraphs-set').hidden = choices().mode !== 'book';
  $('paragraphs-hint').hidden = choices().mode !== 'book';
  $('again').addEventListener('click', () => convertAgain());
  $('download-all').addEventListener('click', () => downloadAll());
  $('cancel').addEventListener('click', () => { cancelled = true; });

  // A database dropped on the page is looked inside; everything else is converted.
  const isDatabase = (file) => /\.(pdb|prc|pqa)$/i.test(file.name);
  function dropTarget(area, route) {
    area.addEventListener('dragover', (event) => {
      event.preventDefault();
      event.stopPropagation();
      area.classList.add('over');
    });
    area.addEventListener('dragleave', () => area.classList.remove('over'));
    area.addEventListener('drop', (event) => {
      event.preventDefault();
      event.stopPropagation();
      area.classList.remove('over');
      route([...event.dataTransfer.files]);
    });
  }
  function routeDrop(files) {
    const databases = files.filter(isDatabase);
    const others = files.filter((file) => !isDatabase(file));
    if (others.length > 0) chooseFiles(others);
    if (databases.length > 0) inspect(databases[0]);
  }
  dropTarget(document.documentElement, routeDrop);
  dropTarget($('drop'), routeDrop);
  dropTarget($('inspect-drop'), (files) => { if (files.length > 0) inspect(files[0]); });
  ready.then(() => { document.body.dataset.ready = 'yes'; });
})();
