#!/usr/bin/python3
"""Writes the operator's guides as HTML pages for the release package:

    guide_html.py OUT_DIR GUIDE.md...

Each GUIDE.md becomes OUT_DIR/GUIDE.html, a page of its own (no style
sheet or script beside it) that an operator opens with a double click.
Pictures keep their paths, relative to the guide, since the package puts
the pages in the same folder as the Markdown and its images/ folder. A
link from one guide to another given here points to the other's page.
Each list, table and code block of a guide is one in its page, nested as
CommonMark reads the Markdown (and GitHub shows it); the release test
compares the two.

Fails, and writes nothing, when a guide shows a picture that is not
there beside it: the package would show a broken picture.

Needs Debian's python3-markdown (scripts/install-deps.sh installs it).
"""
import html
import pathlib
import re
import sys

try:
    import markdown
    from markdown.extensions.toc import slugify_unicode
    from markdown.preprocessors import Preprocessor
    from markdown.treeprocessors import Treeprocessor
except ImportError:
    sys.exit("guide_html: the markdown module is missing; "
             "install python3-markdown (scripts/install-deps.sh)")

# The language of a page, for the browser's choice of fonts and hyphenation,
# from the guide's name (guide.zh.md, guide.en.md).
LANGUAGES = {"zh": "zh-CN", "en": "en"}

# Enough to read a wide table and a code block on a laptop's screen; a
# picture never wider than the window.
STYLE = """\
body { font-family: "Microsoft YaHei", "SimSun", sans-serif; line-height: 1.5;
       max-width: 60em; margin: 1em auto; padding: 0 1em; }
img { max-width: 100%; border: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.5em; vertical-align: top; text-align: left; }
th { background: #eee; }
code { background: #f3f3f3; padding: 0 0.2em; }
pre { background: #f3f3f3; padding: 0.5em; overflow-x: auto; }
pre code { padding: 0; }
"""

PAGE = """\
<!DOCTYPE html>
<html lang="{lang}">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
{style}</style>
</head>
<body>
{body}
</body>
</html>
"""


# A fenced code block as CommonMark reads it, at any indentation: a fence of
# three or more backticks or tildes, an optional language, and the lines up
# to a closing fence of the same kind at least as long.
FENCE = re.compile(r"( *)(`{3,}|~{3,})\s*([\w#.+-]*)\s*$")

# A line that begins a list item: its indentation and its marker, of which
# the bullet or the sign after the number tells one list from the next.
ITEM = re.compile(r"( *)([-*+]|\d{1,9}[.)]) ")
# The items that may end a paragraph without a blank line before them: a
# bullet's, or a number's that counts from 1.
ENDS_PARAGRAPH = re.compile(r" *([-*+]|1[.)]) ")

# The guides are written as GitHub and CommonMark read them: a list item's
# content, a nested list, a table or a code block in it, is indented to the
# item's text, two spaces after "- ". Python-Markdown takes a list item's
# content from indentation of tab_length spaces, and its own fenced blocks
# only at the left margin.
INDENT = 2


class Blocks(Preprocessor):
    """Hands Python-Markdown the guide's blocks as CommonMark reads them:

    - sets every fenced code block aside as its finished HTML, leaving in
      its place a line at the fence's indentation that the list around it
      keeps, and that the page gets back as the block;
    - puts a blank line before a list item that ends a paragraph, which
      Python-Markdown would otherwise read as the paragraph's text ("- "
      and all);
    - ends a list where one of another marker follows it, which
      Python-Markdown would otherwise read as more items of the first."""

    def run(self, lines):
        out, i = [], 0
        markers = {}  # the open lists: their indentation and marker
        while i < len(lines):
            line = lines[i]
            indent = len(line) - len(line.lstrip(" "))
            opening, item = FENCE.match(line), ITEM.match(line)
            if line.strip() and not item:
                # A block at a list's indentation or left of it ends the list.
                markers = {n: m for n, m in markers.items() if n < indent}
            if opening:
                out += ["", opening.group(1) + self.md.htmlStash.store(self.code(lines, i, opening)), ""]
                i = self.after_code(lines, i, opening)
                continue
            if item:
                marker = item.group(2)[-1]
                markers = {n: m for n, m in markers.items() if n <= indent}
                if markers.get(indent, marker) != marker:
                    out += ["", " " * indent + self.md.htmlStash.store("<!-- -->"), ""]
                markers[indent] = marker
                if ENDS_PARAGRAPH.match(line) and out and out[-1].strip() and \
                        not ITEM.match(out[-1]):
                    out.append("")
            out.append(line)
            i += 1
        return out

    @staticmethod
    def closing(opening):
        mark = opening.group(2)
        return re.compile(r" *%s%s* *$" % (re.escape(mark), re.escape(mark[0])))

    def after_code(self, lines, i, opening):
        closing, i = self.closing(opening), i + 1
        while i < len(lines) and not closing.match(lines[i]):
            i += 1
        return i + 1

    def code(self, lines, i, opening):
        """The HTML of the code block that opens at lines[i]: its lines, each
        without the fence's indentation."""
        indent, _, language = opening.groups()
        text = ""
        for line in lines[i + 1:self.after_code(lines, i, opening) - 1]:
            text += line[min(len(indent), len(line) - len(line.lstrip(" "))):] + "\n"
        attribute = ' class="language-%s"' % language if language else ""
        return "<pre><code%s>%s</code></pre>" % (attribute, html.escape(text, quote=False))


class PageLinks(Treeprocessor):
    """Points links to the guides converted with this one at their pages and
    collects the pictures that the page shows."""

    def __init__(self, md, pages):
        super().__init__(md)
        self.pages = pages
        self.pictures = []

    def run(self, root):
        for a in root.iter("a"):
            path, hash_, fragment = a.get("href", "").partition("#")
            if path in self.pages:
                a.set("href", self.pages[path] + hash_ + fragment)
                # A link that shows its target's name shows the page's.
                if a.text == path and not len(a):
                    a.text = self.pages[path]
        for img in root.iter("img"):
            self.pictures.append(img.get("src", ""))


def convert(source, pages):
    md = markdown.Markdown(
        extensions=["tables", "toc"], tab_length=INDENT,
        # Headings get ids, in Chinese too, so that a page can link to a
        # section (guide.zh.html#deployini).
        extension_configs={"toc": {"slugify": slugify_unicode}})
    # Before the raw HTML of the page is set aside (20), after the line
    # ends are made even (30).
    md.preprocessors.register(Blocks(md), "commonmark_blocks", 25)
    links = PageLinks(md, pages)
    md.treeprocessors.register(links, "page_links", 0)
    body = md.convert(source.read_text(encoding="utf-8"))
    titles = [t["name"] for t in md.toc_tokens if t["level"] == 1]
    if not titles:
        sys.exit("guide_html: %s has no title (a first-level heading)" % source)
    missing = [p for p in links.pictures
               if "://" in p or not (source.parent / p).is_file()]
    if missing:
        sys.exit("guide_html: %s shows pictures that are not beside it: %s"
                 % (source, ", ".join(missing)))
    language = source.suffixes[-2].lstrip(".") if len(source.suffixes) >= 2 else ""
    # toc_tokens holds the title as HTML already (entities escaped).
    return PAGE.format(lang=LANGUAGES.get(language, "en"), title=titles[0],
                       style=STYLE, body=body)


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: guide_html.py OUT_DIR GUIDE.md...")
    out_dir = pathlib.Path(argv[1])
    sources = [pathlib.Path(a) for a in argv[2:]]
    pages = {s.name: s.with_suffix(".html").name for s in sources}
    written = {s: convert(s, pages) for s in sources}
    out_dir.mkdir(parents=True, exist_ok=True)
    for source, page in written.items():
        (out_dir / pages[source.name]).write_text(page, encoding="utf-8", newline="\n")


if __name__ == "__main__":
    main(sys.argv)
