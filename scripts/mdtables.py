"""Shared pieces of the generators that turn a table of the reference documents into source:
finding the markdown files, turning a text into a C string literal, writing the result."""
import pathlib
import sys


def markdown_texts(paths):
    """Yields the text of every markdown file named, or found at any depth under a folder named,
    in sorted order."""
    for path in map(pathlib.Path, paths):
        files = sorted(path.rglob('*.md')) if path.is_dir() else [path]
        for f in files:
            yield f.read_text(encoding='utf-8')


def only_table(paths, find_tables, what):
    """The one table `find_tables(text)` yields over all the files; anything else ends the run."""
    tables = [t for text in markdown_texts(paths) for t in find_tables(text)]
    if len(tables) != 1:
        sys.exit('expected exactly one %s table, found %d' % (what, len(tables)))
    return tables[0]


def c_literal(text, controls, encoding):
    """`text` as a C string literal: quotes and backslashes escaped, the control characters of
    `controls` by their letter (e.g. {'\\n': 'n'}), every other byte outside printable ASCII as
    a hexadecimal escape of its `encoding`."""
    out = []
    for ch in text:
        if ch in '\\"':
            out.append('\\' + ch)
        elif ch in controls:
            out.append('\\' + controls[ch])
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.extend('\\x%02x""' % b for b in ch.encode(encoding))
    return '"' + ''.join(out) + '"'


def write_source(source, output):
    """Writes the generated source to `output`, or to standard output when none is named."""
    if output:
        pathlib.Path(output).write_text(source, encoding='utf-8')
    else:
        sys.stdout.write(source)
