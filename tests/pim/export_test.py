"""kestrel-dump's export of memos, contacts, appointments and tasks, read back by vobject, icalendar and
dateutil, with the device's own repeat rules, and its --check of damaged records.

Usage: export_test.py KESTREL_DUMP. Exits 77 when a reader it needs is missing."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from palm_fixtures import (address_db, address_info, address_labels, appointment, category_block, contact,
                           database, date, datebook_db, memo_db, memo_info, task, todo_db)

try:
    import vobject
    import icalendar
    from dateutil import rrule
except ImportError as missing:
    print("skipped: %s (Debian: python3-vobject python3-icalendar python3-dateutil)" % missing)
    sys.exit(77)

DUMP = None
STAMP = "1700000000"


def run(args, cwd, env_extra=None, stdin=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    env.update(env_extra or {})
    return subprocess.run([DUMP] + args, cwd=cwd, env=env, capture_output=True, timeout=60)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrel-pim-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def export(self, names, *extra, status=0, env=None):
        result = run(["--export"] + list(extra) + list(names), self.dir,
                     env if env is not None else {"SOURCE_DATE_EPOCH": STAMP})
        self.assertEqual(status, result.returncode, result.stderr.decode())
        return result

    def files(self):
        found = []
        for root, _, names in os.walk(self.dir):
            for n in names:
                found.append(os.path.relpath(os.path.join(root, n), self.dir))
        return sorted(f for f in found if not f.lower().endswith(".pdb"))

    def assert_lines_sound(self, data):
        self.assertTrue(data.endswith(b"\r\n"))
        for line in data.split(b"\r\n")[:-1]:
            self.assertLessEqual(len(line), 75, line)
            self.assertNotIn(b"\n", line)
            line.decode("utf-8")


# ---- the device's rules for the days a repeating appointment shows, written from the format's facts

def device_days(start, kind, frequency, on, week_start, end, exceptions, count):
    """The first count days the device shows an appointment on, from its start date."""
    days = []
    day = start
    last = end or datetime.date(2031, 12, 31)
    while day <= last and len(days) < count:
        if day not in exceptions and repeats_on(start, kind, frequency, on, week_start, day):
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


def month_length(year, month):
    following = datetime.date(year + month // 12, month % 12 + 1, 1)
    return (following - datetime.timedelta(days=1)).day


def repeats_on(start, kind, frequency, on, week_start, day):
    weekday = (day.weekday() + 1) % 7  # 0 Sunday
    months = (day.year - start.year) * 12 + day.month - start.month
    if kind == 1:
        return (day - start).days % frequency == 0
    if kind == 2:
        if not on >> weekday & 1:
            return False
        def week_of(d):
            return d - datetime.timedelta(days=((d.weekday() + 1) % 7 - week_start) % 7)
        return (week_of(day) - week_of(start)).days // 7 % frequency == 0
    if kind == 3:
        week, wanted = divmod(on, 7)
        if months % frequency or weekday != wanted:
            return False
        if week == 4:
            return day.day + 7 > month_length(day.year, day.month)
        return (day.day - 1) // 7 == week
    if kind == 4:
        return months % frequency == 0 and day.day == min(start.day, month_length(day.year, day.month))
    if kind == 5:
        return ((day.year - start.year) % frequency == 0 and day.month == start.month and
                day.day == min(start.day, month_length(day.year, day.month)))
    return False


def ical_days(event, count):
    start = event.get("DTSTART").dt
    if isinstance(start, datetime.datetime):
        start_date = start
    else:
        start_date = datetime.datetime(start.year, start.month, start.day)
    rule_text = event.get("RRULE").to_ical().decode()
    rules = rrule.rruleset()
    rules.rrule(rrule.rrulestr(rule_text, dtstart=start_date))
    exdates = event.get("EXDATE")
    if exdates is not None:
        for group in exdates if isinstance(exdates, list) else [exdates]:
            for value in group.dts:
                d = value.dt
                rules.exdate(d if isinstance(d, datetime.datetime) else datetime.datetime(d.year, d.month, d.day))
    return [d.date() for d in list(rules.xafter(start_date - datetime.timedelta(seconds=1), count=count))]


class Datebook(Scratch):
    # (summary, start date, timed, repeat (type, end, frequency, on, week start), exceptions)
    REPEATS = [
        ("daily every 3 days until", datetime.date(2021, 1, 30), True, (1, date(2021, 3, 1), 3, 0, 0), []),
        ("weekly every 2 weeks from Monday", datetime.date(2021, 2, 15), True, (2, 0xFFFF, 2, 0b0101010, 1), []),
        ("weekly on Saturday, start no occurrence", datetime.date(2021, 2, 17), False, (2, 0xFFFF, 1, 0x40, 0),
         []),
        ("monthly last Friday", datetime.date(2021, 1, 29), True, (3, 0xFFFF, 1, 4 * 7 + 5, 0), []),
        ("monthly second Tuesday every 2 months", datetime.date(2021, 1, 12), False, (3, 0xFFFF, 2, 7 + 2, 0),
         []),
        ("monthly on the 31st", datetime.date(2021, 1, 31), True, (4, 0xFFFF, 1, 0, 0), []),
        ("monthly on the 30th until", datetime.date(2021, 1, 30), False, (4, date(2021, 12, 31), 1, 0, 0), []),
        ("yearly 29 February", datetime.date(2020, 2, 29), False, (5, 0xFFFF, 1, 0, 0), []),
        ("daily with exceptions", datetime.date(2021, 3, 8), True, (1, 0xFFFF, 1, 0, 0),
         [datetime.date(2021, 3, 9), datetime.date(2021, 3, 11)]),
        ("daily untimed with exceptions", datetime.date(2021, 3, 8), False, (1, 0xFFFF, 1, 0, 0),
         [datetime.date(2021, 3, 10)]),
    ]

    def test_every_repeat_gives_the_devices_days(self):
        records = []
        for k, (summary, start, timed, rep, exceptions) in enumerate(self.REPEATS):
            body = appointment(date(start.year, start.month, start.day), (10, 0) if timed else None,
                               (11, 30) if timed else None, repeat=rep,
                               exceptions=[date(e.year, e.month, e.day) for e in exceptions] or None,
                               description=summary.encode(), low_flags=0x28)
            records.append((0, k + 1, body))
        records.append((0x10, 50, appointment(date(2021, 2, 17), (15, 0), (17, 0), alarm=(10, 0),
                                              description=b"Test 1", note=b"room 4; bring, things\nsecond")))
        records.append((0, 51, appointment(date(2021, 2, 18), None, None, alarm=(1, 2), description=b"untimed")))
        records.append((0, 52, appointment(date(2021, 2, 19), (9, 0), (9, 0), alarm=(2, 1), description=b"hours")))
        self.write("DatebookDB.pdb", datebook_db(records))
        self.export(["DatebookDB.pdb"])
        data = self.read("DatebookDB.ics")
        self.assert_lines_sound(data)
        calendar = icalendar.Calendar.from_ical(data)
        self.assertEqual("2.0", str(calendar.get("VERSION")))
        self.assertIn("kestrel", str(calendar.get("PRODID")))
        events = {str(e.get("SUMMARY")): e for e in calendar.walk("VEVENT")}
        self.assertEqual(len(records), len(events))
        for summary, start, timed, rep, exceptions in self.REPEATS:
            with self.subTest(summary):
                kind, end, frequency, on, week_start = rep
                end_date = None if end == 0xFFFF else datetime.date(1904 + (end >> 9), end >> 5 & 15, end & 31)
                expected = device_days(start, kind, frequency, on, week_start, end_date, exceptions, 12)
                event = events[summary]
                first = event.get("DTSTART").dt
                self.assertEqual(expected[0], first.date() if isinstance(first, datetime.datetime) else first)
                self.assertEqual(timed, isinstance(first, datetime.datetime))
                if timed:
                    self.assertIsNone(first.tzinfo)
                    self.assertEqual(datetime.time(10, 0), first.time())
                    self.assertEqual(datetime.time(11, 30), event.get("DTEND").dt.time())
                else:
                    self.assertEqual(first + datetime.timedelta(days=1), event.get("DTEND").dt)
                self.assertEqual(expected, ical_days(event, 12))
        test1 = events["Test 1"]
        self.assertEqual(datetime.datetime(2021, 2, 17, 15, 0), test1.get("DTSTART").dt)
        self.assertEqual(datetime.datetime(2021, 2, 17, 17, 0), test1.get("DTEND").dt)
        self.assertEqual("room 4; bring, things\nsecond", str(test1.get("DESCRIPTION")))
        self.assertEqual("PRIVATE", str(test1.get("CLASS")))
        self.assertEqual(datetime.datetime(2023, 11, 14, 22, 13, 20, tzinfo=datetime.timezone.utc),
                         test1.get("DTSTAMP").dt)
        triggers = {s: [a.get("TRIGGER").dt for a in events[s].walk("VALARM")] for s in ("Test 1", "untimed", "hours")}
        self.assertEqual({"Test 1": [-datetime.timedelta(minutes=10)], "untimed": [-datetime.timedelta(days=1)],
                          "hours": [-datetime.timedelta(hours=2)]}, triggers)
        uids = [str(e.get("UID")) for e in calendar.walk("VEVENT")]
        self.assertEqual(len(uids), len(set(uids)))
        self.assertEqual("%d-50@kestrel.invalid" % 0xB0000000, str(test1.get("UID")))

    def test_an_event_on_no_day_is_left_out_and_said(self):
        self.write("DatebookDB.pdb", datebook_db([
            (0, 1, appointment(date(2021, 5, 1), repeat=(1, date(2021, 4, 1), 1, 0, 0), description=b"ends early")),
            (0, 2, appointment(date(2021, 5, 1), description=b"kept")),
        ]))
        result = self.export(["DatebookDB.pdb"])
        self.assertIn(b"record 0: the appointment repeats until before it starts; it is left out", result.stderr)
        events = icalendar.Calendar.from_ical(self.read("DatebookDB.ics")).walk("VEVENT")
        self.assertEqual(["kept"], [str(e.get("SUMMARY")) for e in events])

    def test_the_stamp_is_the_modification_time_without_source_date_epoch(self):
        modified = 0xB0000100
        self.write("DatebookDB.pdb", datebook_db([(0, 1, appointment(date(2021, 5, 1), description=b"x"))],
                                                 modified=modified))
        self.export(["DatebookDB.pdb"], env={})
        event = icalendar.Calendar.from_ical(self.read("DatebookDB.ics")).walk("VEVENT")[0]
        self.assertEqual(datetime.datetime.fromtimestamp(modified - 2082844800, datetime.timezone.utc),
                         event.get("DTSTAMP").dt)


class Address(Scratch):
    def test_every_field_and_label(self):
        labels = address_labels()
        custom = bytearray(labels)
        custom[14 * 16:15 * 16] = b"Birthday".ljust(16, b"\0")
        records = [
            (0x01, 1, contact({0: b"Smith", 1: b"John", 2: b"Acme, Inc.", 3: b"555-1", 4: b"555-2", 5: b"555-3",
                               6: b"555-4", 7: b"john@example.org", 8: b"1 Main St; Suite 2", 9: b"Springfield",
                               10: b"IL", 11: b"62701", 12: b"USA", 13: b"Engineer", 14: b"1 April",
                               15: b"c2", 18: b"a note\nwith lines, commas; and \\ backslash"},
                              labels=(0, 1, 2, 3, 4), display=1)),
            (0x10, 2, contact({0: b"Soci\xe9t\xe9", 3: b"1", 4: b"2", 5: b"3", 6: b"4", 7: b"5"},
                              labels=(5, 6, 7, 3, 0), display=4)),
            (0, 3, contact({2: b"Only Company"})),
            (0, 4, contact({18: b"just a note"})),
            (0x88, 5, contact({0: b"Gone", 1: b"Archie"})),
            (0x80, 6, b""),
        ]
        self.write("AddressDB.pdb", address_db(records, address_info(labels=bytes(custom))))
        self.export(["AddressDB.pdb"])
        data = self.read("AddressDB.vcf")
        self.assert_lines_sound(data)
        cards = list(vobject.readComponents(data.decode("utf-8")))
        self.assertEqual(5, len(cards))
        smith, societe, company, note_only, archived = cards
        self.assertEqual("Smith", smith.n.value.family)
        self.assertEqual("John", smith.n.value.given)
        self.assertEqual("John Smith", smith.fn.value)
        self.assertEqual(["Acme, Inc."], smith.org.value)
        self.assertEqual("Engineer", smith.title.value)
        adr = smith.adr.value
        self.assertEqual(("1 Main St; Suite 2", "Springfield", "IL", "62701", "USA"),
                         (adr.street, adr.city, adr.region, adr.code, adr.country))
        phones = [(t.value, sorted(t.params["TYPE"][0].lower().split(",")) if "TYPE" in t.params else [])
                  for t in smith.contents["tel"]]
        types = {}
        for tel in smith.contents["tel"]:
            words = ",".join(tel.params["TYPE"]).lower().split(",")
            types[tel.value] = sorted(words)
        self.assertEqual({"555-1": ["voice", "work"], "555-2": ["home", "pref", "voice"], "555-3": ["fax"],
                          "555-4": ["voice"]}, types)
        self.assertEqual(["Other"], smith.contents["tel"][3].params["X-PALM-LABEL"])
        self.assertEqual("john@example.org", smith.email.value)
        self.assertEqual(["internet"], [w.lower() for w in ",".join(smith.email.params["TYPE"]).split(",")])
        self.assertEqual("a note\nwith lines, commas; and \\ backslash", smith.note.value)
        self.assertEqual("1 April", smith.contents["x-palm-custom1"][0].value)
        self.assertEqual(["Birthday"], smith.contents["x-palm-custom1"][0].params["X-PALM-LABEL"])
        self.assertEqual(["Custom 2"], smith.contents["x-palm-custom2"][0].params["X-PALM-LABEL"])
        self.assertEqual(["Business"], smith.categories.value)
        self.assertNotIn("class", smith.contents)

        self.assertEqual("Soci\u00e9t\u00e9", societe.n.value.family)
        self.assertEqual("PRIVATE", societe.contents["class"][0].value)
        self.assertNotIn("categories", societe.contents)
        types = {t.value: (sorted(",".join(t.params["TYPE"]).lower().split(",")), t.params.get("X-PALM-LABEL"))
                 for t in societe.contents["tel"]}
        self.assertEqual({"1": (["voice"], ["Main"]), "2": (["pager"], None), "3": (["cell"], None),
                          "4": (["voice"], ["Other"]), "5": (["pref", "voice", "work"], None)}, types)
        self.assertEqual("Only Company", company.fn.value)
        self.assertEqual("", company.n.value.family)
        self.assertEqual("(no name)", note_only.fn.value)
        self.assertEqual("TRUE", archived.contents["x-palm-archived"][0].value)

    def test_categories_with_commas_and_an_empty_slot(self):
        info = address_info(names=(b"Unfiled", b"A, B; C", b"", b"Third"))
        self.write("AddressDB.pdb", address_db([(1, 1, contact({0: b"One"})), (2, 2, contact({0: b"Two"})),
                                                (3, 3, contact({0: b"Three"}))], info))
        result = self.export(["AddressDB.pdb"])
        self.assertIn(b"record 1: the record's category 2 names an empty slot; it is taken as Unfiled", result.stderr)
        self.assertIn(b"CATEGORIES:A\\, B\\; C\r\n", self.read("AddressDB.vcf"))
        cards = list(vobject.readComponents(self.read("AddressDB.vcf").decode()))
        self.assertEqual([["A, B; C"]], [c.categories.value for c in cards[:1]])
        self.assertNotIn("categories", cards[1].contents)
        self.assertEqual(["Third"], cards[2].categories.value)

    def test_a_japanese_reading_and_a_0x5c_trail_byte(self):
        # "田中" 0x01 "たなか", "太郎" 0x01 "たろう", a company "代表" whose second character's trail byte is 0x5C.
        last = "田中".encode("cp932") + b"\x01" + "たなか".encode("cp932")
        first = "太郎".encode("cp932") + b"\x01" + "たろう".encode("cp932")
        self.assertIn(b"\x5c", "代表".encode("cp932"))
        self.write("AddressDB.pdb", address_db([(0, 1, contact({0: last, 1: first, 2: "代表".encode("cp932")}))],
                                               address_info(country=13)))
        # Read as Palm Latin, the names say that Shift-JIS may be meant.
        result = self.export(["AddressDB.pdb"])
        self.assertIn(b"the text reads as Japanese; --charset=shift-jis may be meant", result.stderr)
        result = self.export(["AddressDB.pdb"], "--charset=shift-jis", "--force")
        self.assertEqual(b"", result.stderr)
        card = vobject.readOne(self.read("AddressDB.vcf").decode())
        self.assertEqual(("田中", "太郎"), (card.n.value.family, card.n.value.given))
        self.assertEqual("たなか たろう", card.contents["sort-string"][0].value)
        self.assertEqual("たなか", card.contents["x-phonetic-last-name"][0].value)
        self.assertEqual("たろう", card.contents["x-phonetic-first-name"][0].value)
        self.assertEqual(["代表"], card.org.value)

    def test_a_french_device_gives_no_hint(self):
        self.write("AddressDB.pdb", address_db([
            (0, 1, contact({0: b"Soci\xe9t\xe9 G\xe9n\xe9rale", 1: b"\x93Fran\xe7oise\x94", 18: b"r\xe9sum\xe9 \x85"})),
            (0, 2, contact({0: b"L\xe9a", 2: b"Caf\xe9 \xc0 la cr\xe8me", 13: b"Ma\xeetre d\x92h\xf4tel"}))],
            address_info(country=7)))
        result = self.export(["AddressDB.pdb"])
        self.assertEqual(b"", result.stderr)
        card = list(vobject.readComponents(self.read("AddressDB.vcf").decode()))[0]
        self.assertEqual("Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", card.n.value.family)
        self.assertEqual("\u201cFran\u00e7oise\u201d", card.n.value.given)

    def test_long_values_fold_on_characters(self):
        note = ("\u00e9" * 100 + "x" * 37 + "\u00e9" * 40).encode("cp1252")
        self.write("AddressDB.pdb", address_db([(0, 1, contact({0: b"Long", 18: note}))]))
        self.export(["AddressDB.pdb"])
        data = self.read("AddressDB.vcf")
        self.assert_lines_sound(data)
        self.assertIn(b"\r\n ", data)
        self.assertEqual(note.decode("cp1252"), vobject.readOne(data.decode()).note.value)


class ToDo(Scratch):
    def test_tasks(self):
        records = [(0x10 | p % 3, p, task(date(2021, 3, p), p, p == 5, ("Task %d" % p).encode(),
                                          b"note, with; chars" if p == 1 else b""))
                   for p in range(1, 6)]
        records.append((0, 9, task(0xFFFF, 1, False, b"no due date", b"")))
        records.append((0x88, 10, task(0xFFFF, 2, True, b"archived", b"")))
        self.write("ToDoDB.pdb", todo_db(records))
        self.export(["ToDoDB.pdb"])
        data = self.read("ToDoDB.ics")
        self.assert_lines_sound(data)
        todos = icalendar.Calendar.from_ical(data).walk("VTODO")
        self.assertEqual(7, len(todos))
        for p in range(1, 6):
            with self.subTest(priority=p):
                t = todos[p - 1]
                self.assertEqual("Task %d" % p, str(t.get("SUMMARY")))
                self.assertEqual(datetime.date(2021, 3, p), t.get("DUE").dt)
                self.assertEqual(2 * p - 1, int(t.get("PRIORITY")))
                self.assertEqual("COMPLETED" if p == 5 else "NEEDS-ACTION", str(t.get("STATUS")))
                self.assertEqual("PRIVATE", str(t.get("CLASS")))
                category = {0: None, 1: "Business", 2: "Personal"}[p % 3]
                self.assertEqual(category, None if t.get("CATEGORIES") is None else t.get("CATEGORIES").cats[0])
                self.assertIsNotNone(t.get("DTSTAMP"))
        self.assertEqual("note, with; chars", str(todos[0].get("DESCRIPTION")))
        self.assertEqual(100, int(todos[4].get("PERCENT-COMPLETE")))
        self.assertIsNone(todos[4].get("COMPLETED"))
        self.assertIsNone(todos[5].get("DUE"))
        self.assertEqual("TRUE", str(todos[6].get("X-PALM-ARCHIVED")))


class Memos(Scratch):
    def test_folders_names_and_collisions(self):
        long_memo = b"Long memo\n" + b"y" * 5000
        records = [
            (0, 1, b"Shopping list\nmilk\neggs\0"),
            (0, 2, b"shopping LIST\nsecond of the same name\0"),
            (1, 3, b"Work: plans/ideas?\nx\0"),
            (1, 4, b"CON\0"),
            (2, 5, b"   \t  \nblank title\0"),
            (0, 6, b"..hidden.  \0"),
            (0, 7, b"A" * 100 + b"\0"),
            (3, 8, b"in the slot named like a file\0"),
            (0x88, 9, b"old memo\0"),
            (0x80, 10, b""),
            (0, 11, long_memo + b"\0"),
            (0, 12, b"caf\xe9 \x93quoted\x94\0"),
        ]
        self.write("MemoDB.pdb", memo_db(records, names=(b"Unfiled", b"Business", b"Per/sonal", b"archived")))
        self.export(["MemoDB.pdb"])
        expected = sorted([
            "MemoDB/Shopping list.txt", "MemoDB/shopping LIST (2).txt", "MemoDB/Business/Work_ plans_ideas_.txt",
            "MemoDB/Business/_CON.txt", "MemoDB/Per_sonal/memo-4.txt", "MemoDB/hidden.txt",
            "MemoDB/" + "A" * 80 + ".txt", "MemoDB/archived (2)/in the slot named like a file.txt",
            "MemoDB/Archived/old memo.txt", "MemoDB/Long memo.txt", "MemoDB/caf\u00e9 \u201cquoted\u201d.txt"])
        self.assertEqual(expected, self.files())
        # Each text file ends in the line end its memo leaves out.
        self.assertEqual(b"Shopping list\nmilk\neggs\n", self.read("MemoDB/Shopping list.txt"))
        self.assertEqual(long_memo + b"\n", self.read("MemoDB/Long memo.txt"))
        self.assertEqual("caf\u00e9 \u201cquoted\u201d\n".encode(), self.read("MemoDB/caf\u00e9 \u201cquoted\u201d.txt"))
        check = run(["--check", "MemoDB.pdb"], self.dir)
        self.assertEqual(1, check.returncode)
        self.assertEqual(b"MemoDB.pdb: record 10: the memo takes 5011 bytes with its zero, more than the 4096 Memo "
                         b"Pad edits\n", check.stdout)

    def test_a_backup_folder_of_several_kinds_at_once(self):
        self.write("one/MemoDB.pdb", memo_db([(0, 1, b"from one\0")]))
        self.write("two/MemoDB.PDB", memo_db([(0, 1, b"from two\0")]))
        self.write("two/AddressDB.pdb", address_db([(0, 1, contact({0: b"Smith"}))]))
        self.write("two/DatebookDB.pdb", datebook_db([(0, 1, appointment(date(2021, 1, 1), description=b"x"))]))
        self.write("two/ToDoDB.pdb", todo_db([(0, 1, task(0xFFFF, 1, False, b"t", b""))]))
        self.write("two/Other.pdb", database(b"Other", b"TEXt", b"REAd", [(0, 1, b"text")]))
        self.write("two/Saved.pdb", database(b"Saved", b"DATA", b"PAdd", [(0, 1, b"x" * 20)]))
        result = self.export(["one/MemoDB.pdb", "two/MemoDB.PDB", "two/AddressDB.pdb", "two/DatebookDB.pdb",
                              "two/ToDoDB.pdb", "two/Other.pdb", "two/Saved.pdb"], "-d", "out/new", status=1)
        self.assertIn(b"two/Other.pdb is no database of Memo Pad, Address Book, Date Book or To Do; skipped",
                      result.stderr)
        self.assertIn(b"two/Saved.pdb is a Contacts database, whose export is not offered; skipped", result.stderr)
        self.assertEqual(["out/new/AddressDB.vcf", "out/new/DatebookDB.ics", "out/new/MemoDB (2)/from two.txt",
                          "out/new/MemoDB/from one.txt", "out/new/ToDoDB.ics"], self.files())
        check = run(["--check", "two/Saved.pdb"], self.dir)
        self.assertEqual(0, check.returncode)
        self.assertIn(b"its export is not offered", check.stdout)

    def test_nothing_is_overwritten_without_force(self):
        self.write("MemoDB.pdb", memo_db([(0, 1, b"new memo\0")]))
        self.write("ToDoDB.pdb", todo_db([(0, 1, task(0xFFFF, 1, False, b"t", b""))]))
        self.write("out/MemoDB/stale.txt", b"stale")
        self.write("out/ToDoDB.ics", b"old")
        result = self.export(["MemoDB.pdb", "ToDoDB.pdb"], "-d", "out", status=2)
        self.assertIn(b"out/MemoDB exists; --force replaces it", result.stderr)
        self.assertIn(b"out/ToDoDB.ics exists; --force replaces it", result.stderr)
        self.assertEqual(["out/MemoDB/stale.txt", "out/ToDoDB.ics"], self.files())
        self.assertEqual(b"old", self.read("out/ToDoDB.ics"))
        # One name taken stops the others too: nothing is written before every name is checked.
        os.remove(os.path.join(self.dir, "out/ToDoDB.ics"))
        self.export(["ToDoDB.pdb", "MemoDB.pdb"], "-d", "out", status=2)
        self.assertEqual(["out/MemoDB/stale.txt"], self.files())
        self.export(["MemoDB.pdb", "ToDoDB.pdb"], "-d", "out", "--force")
        self.assertEqual(["out/MemoDB/new memo.txt", "out/ToDoDB.ics"], self.files())

    def test_usage(self):
        self.write("MemoDB.pdb", memo_db([(0, 1, b"m\0")]))
        rows = [
            (["--directory=x", "MemoDB.pdb"], b"--directory goes with --export"),
            (["--force", "MemoDB.pdb"], b"--force goes with --export"),
            (["--export", "--check", "MemoDB.pdb"], b"give one of"),
            (["--export", "-d"], b"--directory needs a folder"),
        ]
        for args, words in rows:
            with self.subTest(args=args):
                result = run(args, self.dir)
                self.assertEqual(2, result.returncode)
                self.assertIn(words, result.stderr)
        self.assertEqual([], self.files())
        # A link to a folder is the folder.
        os.mkdir(os.path.join(self.dir, "real"))
        os.symlink("real", os.path.join(self.dir, "link"))
        self.export(["MemoDB.pdb"], "-d", "link")
        self.assertEqual(["real/MemoDB/m.txt"], self.files())
        shutil.rmtree(os.path.join(self.dir, "real"))
        os.remove(os.path.join(self.dir, "link"))
        self.write("file", b"")
        result = run(["--export", "-d", "file", "MemoDB.pdb"], self.dir)
        self.assertEqual(2, result.returncode)
        self.assertIn(b"file is no folder", result.stderr)
        self.assertEqual(["file"], self.files())


class Check(Scratch):
    """Each damage a device refuses or shows wrong, with what --check says of it; what is fine says nothing."""

    def check(self, name, data):
        self.write(name, data)
        result = run(["--check", name], self.dir)
        return result.returncode, result.stdout.decode().replace(name + ": ", "").splitlines()

    def test_damage(self):
        d = date(2021, 2, 17)
        rows = [
            (["record 1: a repeating appointment after one that does not repeat: Date Book would not show some "
              "appointments"],
             datebook_db([(0, 1, appointment(d, description=b"a")),
                          (0, 2, appointment(d, repeat=(1, 0xFFFF, 1, 0, 0), description=b"b"))])),
            (["record 1: an appointment out of date order: Date Book would not show some appointments"],
             datebook_db([(0, 1, appointment(d, (9, 0), (10, 0), description=b"a")),
                          (0, 2, appointment(d, (8, 0), (9, 0), description=b"b"))])),
            (["record 0: the repeat frequency is 0: a device divides by it"],
             datebook_db([(0, 1, appointment(d, repeat=(1, 0xFFFF, 0, 0, 0), description=b"a"))])),
            (["record 0: a weekly repeat on no day of the week"],
             datebook_db([(0, 1, appointment(d, repeat=(2, 0xFFFF, 1, 0, 0), description=b"a"))])),
            (["record 0: a monthly repeat on day code 35, past the 34 of the last Saturday"],
             datebook_db([(0, 1, appointment(d, repeat=(3, 0xFFFF, 1, 35, 0), description=b"a"))])),
            (["record 0: the repeat ends 2021-01-01 (0xEA21), before it starts: a device shows it on no day"],
             datebook_db([(0, 1, appointment(d, repeat=(1, date(2021, 1, 1), 1, 0, 0), description=b"a"))])),
            (["record 0: an hour of 24: past 23"],
             datebook_db([(0, 1, appointment(d, (9, 0), (24, 0), description=b"a"))])),
            (["record 0: one of the start and end times is untimed and the other is not"],
             datebook_db([(0, 1, b"\xff\xff\x0a\x00" + appointment(d)[4:])])),
            (["record 0: the alarm's unit is 3, none of minutes, hours and days"],
             datebook_db([(0, 1, appointment(d, alarm=(5, 3), description=b"a"))])),
            (["record 0: invalid date 2021-13-01 (0xEBA1)"],
             datebook_db([(0, 1, appointment(date(2021, 13, 1), description=b"a"))])),
            (["record 0: the record holds 1 of its 3 exceptions"],
             datebook_db([(0, 1, appointment(d, repeat=(1, 0xFFFF, 1, 0, 0), exceptions=[d + 1, d + 2, d + 3],
                                             description=None)[:20])])),
            (["record 0: the description has no zero: a device reads past the record"],
             datebook_db([(0, 1, appointment(d, description=b"abc")[:-1])])),
            (["record 0: the record is 6 bytes, fewer than the 8 of an appointment"],
             datebook_db([(0, 1, appointment(d)[:6])])),
            (["record 0: the record is 3 bytes, fewer than the 5 of a task",
              "record 0: the record ends before its description", "record 0: the record ends before its note"],
             todo_db([(0, 1, task(0xFFFF, 1)[:3])])),
            (["record 0: the priority is 0, none of 1 to 5"], todo_db([(0, 1, task(0xFFFF, 0))])),
            (["record 0: the priority is 6, none of 1 to 5"], todo_db([(0, 1, task(0xFFFF, 6))])),
            (["record 0: the memo has no zero: a device reads past the record"], memo_db([(0, 1, b"no zero")])),
            (["record 0: the record is empty: the application expects at least its fields"], memo_db([(0, 1, b"")])),
            (["record 0: the category 7 names an empty slot: the record shows under a nameless category"],
             memo_db([(7, 1, b"m\0")])),
            (["record 0: the field mask names a first name but the strings run out"],
             address_db([(0, 1, contact({0: b"Smith", 1: b"John"})[:-5])])),
            (["record 0: the company field offset is 3, not 7: a device sorts by the wrong company"],
             address_db([(0, 1, contact({0: b"Smith", 2: b"Acme"}, company_offset=3))])),
            (["record 0: the phone shown in the list is phone 3, which the record lacks: the list shows it blank"],
             address_db([(0, 1, contact({0: b"Smith", 3: b"555"}, display=2))])),
            (["record 0: the last name is empty but its mask bit is set"], address_db([(0, 1, contact({0: b""}))])),
            (["record 0: the busy bit is set, which no file should hold"], memo_db([(0x20, 1, b"m\0")])),
            (["application info: categories 1 and 2 share the ID 1"],
             database(b"MemoDB", b"DATA", b"memo", [(0, 1, b"m\0")],
                      category_block([b"Unfiled", b"A", b"B"], ids=[0, 1, 1]) + bytes(6))),
            (["application info: the application info is 100 bytes, fewer than the 282 of Memo Pad: the rest is "
              "taken as its defaults"],
             database(b"MemoDB", b"DATA", b"memo", [(0, 1, b"m\0")], memo_info([b"Unfiled"])[:100])),
        ]
        for expected, data in rows:
            with self.subTest(expected[0]):
                status, lines = self.check("db.pdb", data)
                self.assertEqual(expected, lines)
                self.assertEqual(1, status)

    def test_what_is_fine_says_nothing(self):
        d = date(2021, 2, 17)
        rows = [
            # Deleted without data, archived with data, 0xFFFF due and end dates, leftover flag bits,
            # the Date Book's all-zero info, untimed before timed on a day.
            ("deleted and archived", memo_db([(0x80, 1, b""), (0x88, 2, b"kept\0"), (0, 3, b"m\0")])),
            ("no due date", todo_db([(0, 1, task(0xFFFF, 3))])),
            ("Date Book", datebook_db([(0, 1, appointment(d, repeat=(1, 0xFFFF, 1, 0, 0), low_flags=0x74)),
                                       (0, 2, appointment(d, description=b"untimed")),
                                       (0, 3, appointment(d, (8, 0), (9, 0), description=b"timed")),
                                       (0, 4, appointment(date(2021, 2, 18), (7, 0), (7, 0), description=b"x"))])),
            ("4096 bytes with the zero", memo_db([(0, 1, b"m" * 4095 + b"\0")])),
            ("a Memos memo past 4096", database(b"MemosDB-PMem", b"DATA", b"PMem", [(0, 1, b"m" * 5000 + b"\0")],
                                                 memo_info([b"Unfiled"]) + bytes(18))),
            ("bytes after the last string", todo_db([(0, 1, task(0xFFFF, 3) + b"junk")])),
        ]
        for title, data in rows:
            with self.subTest(title):
                self.assertEqual((0, []), self.check("db.pdb", data))


class PalmPDB(Scratch):
    """Palm::PDB's parsers read the fixtures field for field as kestrel-dump's JSON gives them, but on the
    points where they are known wrong (monthly by day "last", To Do's sort order, displayPhone)."""

    PERL = r'''
use strict; use warnings; use JSON::PP;
use Palm::PDB; use Palm::Memo; use Palm::Address; use Palm::Datebook; use Palm::ToDo;
my $pdb = Palm::PDB->new; $pdb->Load($ARGV[0]);
my @out;
for my $r (@{$pdb->{records}}) { my %h = %$r; delete $h{data}; delete $h{offset}; push @out, \%h; }
print JSON::PP->new->canonical->allow_blessed->encode({records => \@out,
    categories => [map { $_->{name} } @{$pdb->{appinfo}{categories}}]});
'''

    def palm(self, name):
        script = self.write("read.pl", self.PERL.encode())
        result = subprocess.run(["perl", script, os.path.join(self.dir, name)], capture_output=True, timeout=60)
        if result.returncode != 0 and b"Can't locate" in result.stderr:
            self.skipTest("Palm::PDB is not installed (Debian: libpalm-perl)")
        self.assertEqual(0, result.returncode, result.stderr)
        return json.loads(result.stdout.decode("latin-1"))

    def kestrel(self, name):
        result = run(["--json", name], self.dir)
        self.assertEqual(0, result.returncode, result.stderr)
        return json.loads(result.stdout)["records"]

    def test_memo_and_todo(self):
        self.write("MemoDB.pdb", memo_db([(0, 1, b"one\ntwo\0"), (1, 2, b"caf\xe9\0")]))
        ours = self.kestrel("MemoDB.pdb")
        theirs = self.palm("MemoDB.pdb")
        self.assertEqual([t["category"] for t in theirs["records"]], [o["category"] for o in ours])
        self.assertEqual([theirs["categories"][t["category"]] for t in theirs["records"]],
                         [o["memo"]["category_name"] for o in ours])
        self.write("ToDoDB.pdb", todo_db([(0, 1, task(date(2021, 3, 4), 2, True, b"desc", b"note")),
                                          (1, 2, task(0xFFFF, 5, False, b"d2", b""))]))
        ours = self.kestrel("ToDoDB.pdb")
        theirs = self.palm("ToDoDB.pdb")["records"]
        for o, t in zip(ours, theirs):
            task_ = o["task"]
            self.assertEqual((t["description"], t.get("note", ""), t["priority"], bool(t.get("completed", 0))),
                             (task_["description"], task_["note"], task_["priority"], task_["completed"]))
            due = None if "due_day" not in t else "%04d-%02d-%02d" % (t["due_year"], t["due_month"], t["due_day"])
            self.assertEqual(due, task_["due"])

    def test_address(self):
        self.write("AddressDB.pdb", address_db([(0, 1, contact({0: b"Smith", 1: b"John", 2: b"Acme", 3: b"555",
                                                                7: b"j@x", 18: b"n"}, labels=(0, 1, 2, 3, 4)))]))
        ours = self.kestrel("AddressDB.pdb")[0]["contact"]
        theirs = self.palm("AddressDB.pdb")["records"][0]
        fields = theirs["fields"]
        self.assertEqual((fields["name"], fields["firstName"], fields["company"], fields["phone1"], fields["phone5"],
                          fields["note"]),
                         (ours["last_name"], ours["first_name"], ours["company"], ours["phone1"], ours["phone5"],
                          ours["note"]))
        words = ["Work", "Home", "Fax", "Other", "E-mail", "Main", "Pager", "Mobile"]
        self.assertEqual([words[theirs["phoneLabel"]["phone%d" % k]] for k in range(1, 6)], ours["phone_labels"])

    def test_datebook(self):
        self.write("DatebookDB.pdb", datebook_db([
            (0, 1, appointment(date(2021, 2, 20), (8, 0), (18, 0), alarm=(10, 0), repeat=(2, 0xFFFF, 1, 0x40, 0),
                               exceptions=[date(2021, 2, 27)], description=b"Test 3", note=b"n")),
            (0, 2, appointment(date(2021, 2, 17), (15, 0), (17, 0), description=b"Test 1"))]))
        ours = self.kestrel("DatebookDB.pdb")
        theirs = self.palm("DatebookDB.pdb")["records"]
        for o, t in zip(ours, theirs):
            e = o["event"]
            self.assertEqual("%04d-%02d-%02d" % (t["year"], t["month"], t["day"]), e["date"])
            self.assertEqual(("%02d:%02d" % (t["start_hour"], t["start_minute"]),
                              "%02d:%02d" % (t["end_hour"], t["end_minute"])), (e["start"], e["end"]))
            self.assertEqual(t["description"], e["description"])
            self.assertEqual(t.get("note", ""), e["note"])
        t = theirs[0]
        self.assertEqual(10, t["alarm"]["advance"])
        self.assertEqual(["Saturday"], ours[0]["event"]["repeat"]["days"])
        self.assertEqual(2, t["repeat"]["type"])
        self.assertEqual(["2021-02-27"], ours[0]["event"]["exceptions"])
        self.assertEqual([[27, 2, 2021]], [list(x) for x in t["exceptions"]])


if __name__ == "__main__":
    DUMP = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
