#!/usr/bin/env python3
"""Month and day names of the translation library's locales, from the C library's locale
sources (/usr/share/i18n/locales, the "locales" package).

    locale_names.py --emit <ivlocale.cpp> > ui/controls/ivlocale_names.cpp
        writes the names table for every locale of the locale table in ivlocale.cpp;
    locale_names.py --check <kvlocaledump>
        compares the names the program gives (kvlocaledump --names) with the sources.

Month names are the ones that stand alone (alt_mon and ab_alt_mon where a language has
them, as in Russian or Polish); day names start on Monday, as the locale items count them.
"""
import os
import re
import subprocess
import sys

SOURCES = "/usr/share/i18n/locales"
KEYS = ("mon", "abmon", "day", "abday")


def read_category(name, category, depth=0):
    """The keyword lines of one category of a locale source, following "copy"."""
    if depth > 8:
        raise ValueError("copy chain too long at " + name)
    with open(os.path.join(SOURCES, name), encoding="utf-8") as f:
        text = f.read()
    escape, comment = "\\", "#"
    for line in text.splitlines()[:10]:
        m = re.match(r"^escape_char\s+(\S)", line)
        if m:
            escape = m.group(1)
        m = re.match(r"^comment_char\s+(\S)", line)
        if m:
            comment = m.group(1)
    lines, inside, pending = {}, False, ""
    for raw in text.splitlines():
        if not inside:
            if raw.strip() == category:
                inside = True
            continue
        if raw.startswith(comment):
            continue
        line = pending + raw
        if line.rstrip().endswith(escape):
            pending = line.rstrip()[:-1]
            continue
        pending = ""
        stripped = line.strip()
        if stripped == "END " + category:
            break
        m = re.match(r"^copy\s+\"([^\"]+)\"", stripped)
        if m:
            base = read_category(m.group(1), category, depth + 1)
            base.update(lines)
            lines = base
            continue
        m = re.match(r"^(\w+)\s+(.*)$", stripped)
        if m:
            lines[m.group(1)] = m.group(2)
    return lines


def strings(value):
    out = []
    for item in re.findall(r"\"((?:[^\"]|\"\")*)\"", value):
        out.append(re.sub(r"<U([0-9A-Fa-f]{4,8})>", lambda m: chr(int(m.group(1), 16)), item))
    return out


def names_of(iso):
    lines = read_category(iso, "LC_TIME")
    long_months = strings(lines.get("alt_mon", lines["mon"]))
    short_months = strings(lines.get("ab_alt_mon", lines["abmon"]))
    days = strings(lines["day"])
    short_days = strings(lines["abday"])
    if len(long_months) != 12 or len(short_months) != 12 or len(days) != 7 or len(short_days) != 7:
        raise ValueError("incomplete names in " + iso)
    # The sources start the week on Sunday; the locale items on Monday.
    return long_months, short_months, days[1:] + days[:1], short_days[1:] + short_days[:1]


def locales_of(source):
    with open(source, encoding="utf-8") as f:
        return re.findall(r"\{0x([0-9A-Fa-f]{4}), \"(\w+)\"", f.read())


def c_literal(text):
    out = '"'
    for b in text.encode("utf-8"):
        ch = chr(b)
        out += ch if 32 <= b < 127 and ch not in '"\\?' else "\\%03o" % b
    return out + '"'


def emit(source):
    sets, index = [], {}
    rows = []
    for lcid, iso in locales_of(source):
        names = names_of(iso)
        key = repr(names)
        if key not in index:
            index[key] = len(sets)
            sets.append((iso, names))
        rows.append((lcid, iso, index[key]))
    print("// Month and day names of the locale table, made by tests/tools/locale_names.py from")
    print("// the C library's locale sources.  Do not edit by hand.")
    print('#include "ui/controls/ivlocale_names.h"')
    print()
    print("namespace ui {")
    print()
    print("namespace {")
    print()
    print("const TIvLocaleNames kNames[] = {")
    for iso, (mon, abmon, day, abday) in sets:
        print("    // %s" % iso)
        print("    {{%s}," % ", ".join(c_literal(s) for s in mon))
        print("     {%s}," % ", ".join(c_literal(s) for s in abmon))
        print("     {%s}," % ", ".join(c_literal(s) for s in day))
        print("     {%s}}," % ", ".join(c_literal(s) for s in abday))
    print("};")
    print()
    print("struct TNamesOfLocale {")
    print("  uint32_t lcid;")
    print("  int names;")
    print("};")
    print()
    print("const TNamesOfLocale kLocaleNames[] = {")
    for lcid, iso, i in rows:
        print("    {0x%s, %d},  // %s" % (lcid.upper(), i, iso))
    print("};")
    print()
    print("}  // namespace")
    print()
    print("const TIvLocaleNames* LocaleNamesOf(uint32_t lcid) {")
    print("  for (const TNamesOfLocale& n : kLocaleNames)")
    print("    if (n.lcid == lcid) return &kNames[n.names];")
    print("  return nullptr;")
    print("}")
    print()
    print("}  // namespace ui")
    return 0


def check(dump):
    output = subprocess.run([dump, "--names"], check=True, capture_output=True).stdout.decode("utf-8")
    compared, wrong = 0, 0
    for line in output.splitlines():
        fields = line.split("\t")
        iso, ours = fields[1], fields[2:]
        expected = [s for group in names_of(iso) for s in group]
        compared += 1
        if ours != expected:
            wrong += 1
            print("%s: ours %s, the C library's %s" % (iso, ours, expected))
    print("%d locales compared, %d differ" % (compared, wrong))
    return 1 if wrong or compared < 50 else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--emit":
        return emit(sys.argv[2])
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        return check(sys.argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
