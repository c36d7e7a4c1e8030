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
  const modeNumber = { binary: 0, raw: 1, text: 2 };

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
    };
  }

  // ---- converting

  const objectUrls = [];
  let lastBatch = [];

  // The text is read as a stream, each chunk asked for before the one before
  // it is worked on, so that the browser reads while the module scans.
  async function readText(file, progress) {
    let room = 0;
    let buffer = 0;
    let done = 0;
    const parts = [];
    const reader = file.stream().getReader();
    withStrings([file.name], (name) => kw._kw_text_begin(session, name));
    try {
      let next = reader.read();
      for (;;) {
        // A file removed or changed since it was chosen can no longer be read.
        const { value, done: finished } = await next.catch(() => {
          throw new Error(`Cannot read input file ${file.name}.`);
        });
        if (finished) break;
        next = reader.read();
        for (let from = 0; from < value.length; from += feedSize) {
          const piece = value.subarray(from, Math.min(value.length, from + feedSize));
          if (piece.length > room) {
            kw._free(buffer);
            room = piece.length;
            buffer = kw._malloc(room);
          }
          kw.HEAPU8.set(piece, buffer);
          kw._kw_text_feed(session, buffer, piece.length);
          if (kw._kw_output_size(session) >= blobSize) parts.push(takeBlob());
        }
        done += value.length;
        if (progress) progress.value = done / file.size;
      }
    } finally {
      kw._free(buffer);
    }
    kw._kw_text_feed(session, 0, 0);
    parts.push(takeBlob());
    if (kw._kw_text_end(session) !== 0) throw new Error(message());
    return new Blob([takeOutput(), ...parts]);
  }

  async function convertOne(file, chosen, item) {
    const name = chosen.name !== '' ? chosen.name : withStrings([file.name], (at) => text(kw._kw_default_name(session, at)));
    const outputName = withStrings([file.name], (at) => text(kw._kw_output_name(session, at)));
    const status = withStrings([name, chosen.type, chosen.creator, chosen.date], (n, t, c, d) =>
      kw._kw_configure(session, n, t, c, chosen.backup ? 1 : 0, chosen.readOnly ? 1 : 0, modeNumber[chosen.mode], d,
                       Math.floor(Date.now() / 1000)));
    if (status !== 0) throw new Error(message());
    let blob;
    if (chosen.mode === 'text') {
      let progress = null;
      if (file.size >= progressFrom) {
        progress = document.createElement('progress');
        progress.value = 0;
        progress.setAttribute('aria-label', `Reading ${file.name}`);
        item.append(progress);
      }
      try {
        blob = await readText(file, progress);
      } finally {
        if (progress) progress.remove();
      }
    } else {
      // The file itself goes behind the header: it is never read into the page.
      if (withStrings([file.name], (at) => kw._kw_binary_front(session, file.size, at)) !== 0) throw new Error(message());
      blob = new Blob([takeOutput(), file]);
    }
    return { name, outputName, blob };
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

  async function convertBatch(files) {
    await ready;
    lastBatch = files;
    $('again').disabled = files.length === 0;
    objectUrls.splice(0).forEach((url) => URL.revokeObjectURL(url));
    const results = $('results');
    results.replaceChildren();
    const warning = $('batch-warning');
    warning.hidden = true;
    const chosen = choices();
    const names = new Map();
    for (const file of files) {
      const item = element('li');
      item.dataset.file = file.name;
      item.append(element('div', 'source', `${file.name} · ${sizeText(file.size)}`));
      results.append(item);
      try {
        const made = await convertOne(file, chosen, item);
        const label = element('div', 'dbname');
        label.append('Database name: ', element('q', 'name', made.name));
        item.prepend(label);
        item.append(downloadLink(made.blob, made.outputName, `Download ${made.outputName}`));
        const shownOnDevice = onDevice(made.name);
        if (shownOnDevice !== made.name) {
          item.append(element('p', 'warning', `The name is written in UTF-8, as kestrel writes it, but a device reads ` +
            `names as Windows-1252 and shows “${shownOnDevice}”. Give a name in plain ASCII to see it as typed.`));
        }
        item.dataset.state = 'converted';
        item.dataset.databaseName = made.name;
        names.set(made.name, [...(names.get(made.name) || []), file.name]);
      } catch (error) {
        item.append(element('p', 'error', error.message));
        item.dataset.state = 'failed';
      }
    }
    const clashes = [...names].filter(([, sources]) => sources.length > 1);
    if (clashes.length > 0) {
      warning.textContent = 'A device keeps one database per name, so installing these replaces one with the other: ' +
        clashes.map(([name, sources]) => `${sources.join(', ')} all get the name “${name}”`).join('; ') +
        '. Give them names of their own by converting them one at a time with a database name.';
      warning.hidden = false;
    }
    // The tests read how much memory the module holds: big files never pass through it whole.
    results.dataset.memory = String(kw.HEAPU8.length);
    results.dataset.done = String(Date.now());
  }

  // ---- looking inside a database

  function unpackName(fileName, mode) {
    const stem = fileName.replace(/\.[^.]*$/, '');
    return `${stem}${mode === 'text' ? '.txt' : '.bin'}`;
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
    const wrap = element('div', 'scroll');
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
      for (const line of findings) list.append(element('li', '', line));
      nodes.push(list);
    }
    return { problems, nodes };
  }

  let inspectedFile = null;

  async function inspect(file) {
    await ready;
    inspectedFile = file;
    const view = $('inspection');
    view.replaceChildren();
    view.dataset.state = 'busy';
    const title = element('h3', '', file.name);
    view.append(title);
    if (file.size > inspectLimit) {
      view.append(element('p', 'error', `${file.name} is ${sizeText(file.size)}; the page looks inside databases of up to 1 GiB.`));
      view.dataset.state = 'failed';
      return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    kw.HEAPU8.set(bytes, kw._kw_inspect_buffer(session, bytes.length));
    // Bytes that are no database get kestrel-dump's refusal and --check's one line, and nothing of a header.
    const isDatabase = withStrings([file.name], (at) => kw._kw_inspect_show(session, at)) === 0;
    if (!isDatabase) {
      view.append(element('p', 'error', message()));
      view.append(...checkSection(file).nodes);
      view.dataset.state = 'failed';
      return;
    }
    const shown = outputText();
    withStrings([file.name], (at) => kw._kw_inspect_json(session, at));
    const info = JSON.parse(outputText());
    const checked = checkSection(file);
    view.append(...picture(info));
    view.append(...checked.nodes);
    view.append(element('h4', '', 'Header'), headerTable(info));
    view.append(element('h4', '', 'Records'), recordTable(info));

    view.append(element('h4', '', 'Unpack'));
    const unpack = element('div', 'unpack');
    const said = element('p', 'unpack-message');
    said.setAttribute('role', 'status');
    for (const [mode, label] of [['binary', 'the embedded file (--binary)'], ['raw', 'the one record whole (--raw)'],
      ['text', 'the records as lines (--text)']]) {
      const button = element('button', 'secondary', `Unpack ${label}`);
      button.type = 'button';
      button.dataset.mode = mode;
      button.addEventListener('click', () => {
        said.textContent = '';
        said.className = 'unpack-message';
        if (kw._kw_unpack(session, modeNumber[mode]) !== 0) {
          said.textContent = message();
          said.className = 'unpack-message error';
          takeOutput();
          return;
        }
        const link = downloadLink(new Blob([takeOutput()]), unpackName(file.name, mode), '');
        document.body.append(link);
        link.click();
        link.remove();
        said.textContent = `Unpacked as ${unpackName(file.name, mode)}.`;
      });
      unpack.append(button);
    }
    view.append(unpack, said);
    const details = element('details');
    details.append(element('summary', '', 'As kestrel-dump shows it'), element('pre', 'dump-text', shown));
    view.append(details);
    view.dataset.state = checked.problems ? 'problems' : 'clean';
  }

  // ---- wiring the controls

  // The module holds one conversion or inspection at a time: a batch chosen
  // while another runs waits for it, and so does a database to look inside.
  let work = ready;
  const serially = (task) => (...args) => {
    work = work.catch(() => {}).then(() => task(...args));
    return work;
  };
  convertBatch = serially(convertBatch);
  inspect = serially(inspect);

  // Emptied after each choice, so that choosing the same file again converts it again.
  $('files').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    if (files.length > 0) convertBatch(files);
  });
  $('inspect-file').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    if (files.length > 0) inspect(files[0]);
  });
  $('check-as').addEventListener('change', () => { if (inspectedFile) inspect(inspectedFile); });
  $('choices').addEventListener('submit', (event) => {
    event.preventDefault();
    convertBatch(lastBatch);
  });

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
    if (others.length > 0) convertBatch(others);
    if (databases.length > 0) inspect(databases[0]);
  }
  dropTarget(document.documentElement, routeDrop);
  dropTarget($('drop'), routeDrop);
  dropTarget($('inspect-drop'), (files) => { if (files.length > 0) inspect(files[0]); });
  ready.then(() => { document.body.dataset.ready = 'yes'; });
})();
