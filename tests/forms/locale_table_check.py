#!/usr/bin/env python3
"""Checks the translation library's locale table against Python's locale.windows_locale:
every id both know must name the same language and country.

    locale_table_check.py <kvlocaledump>
"""
import locale
import subprocess
import sys


def main() -> int:
    output = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    ours = {}
    for line in output.splitlines():
        lcid, name = line.split()
        ours[int(lcid, 16)] = name
    common = sorted(set(ours) & set(locale.windows_locale))
    wrong = [(hex(i), ours[i], locale.windows_locale[i]) for i in common
             if ours[i] != locale.windows_locale[i]]
    for w in wrong:
        print("locale %s: ours %s, Python's %s" % w)
    print("%d locales compared, %d differ" % (len(common), len(wrong)))
    if len(common) < len(ours) * 9 // 10:
        print("too few locales in common")
        return 1
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
