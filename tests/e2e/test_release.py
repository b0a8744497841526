"""The release package as an operator gets it: the ZIP that the build
makes, unpacked into a fresh folder, holds the program, the package tool,
the deployment file, the first page and the guide, in Markdown and as
HTML pages, and never the stand-in bridge library; the program starts
from there with nothing missing and shows the version that the package is
named for. Every list, table and code block of a guide is one in its
page, with as many items, rows and columns and the same text, as
CommonMark reads the Markdown. The pages open in a real browser (headless
Chromium, outside Wine) with their headings and every picture loaded, and
the first page's links lead to files and sections that are there."""
import html.parser
import json
import re
import runpy
import shutil
import subprocess
import types
import urllib.parse
import zipfile

import harness

CAPTION = "Velquor点钞机升级工具v1.0"
ABOUT = "关于"
PROGRAM_FILES = {"mubflash.exe", "mubtool.exe", "deploy.ini"}
GUIDES = {"docs/guide.zh.md", "docs/guide.en.md"}
FIRST_PAGE = "START-HERE.html"
# Each guide's part on the window's upgrade and its part on the command-line
# tool, by their headings.
WINDOW_PART = {"docs/guide.zh.md": "升级步骤", "docs/guide.en.md": "Upgrading a machine step by step"}
COMMAND_LINE_PART = {"docs/guide.zh.md": "命令行工具（mubtool.exe）",
                     "docs/guide.en.md": "The command-line tool (mubtool.exe)"}


def html_page(guide):
    """The HTML page that the build makes of a guide, beside it."""
    return guide[:-len(".md")] + ".html"


PAGES = {FIRST_PAGE} | {html_page(g) for g in GUIDES}
# A picture that a guide shows, in its Markdown.
PICTURE = re.compile(r"\]\((images/[^)]+)\)")

# Chromium, headless, as root (no sandbox), with a profile of the test's
# own. With file access from files, a page of the test's may look into the
# guide that it shows in a frame; the virtual time budget lets the pages
# and their pictures load before the DOM is printed.
CHROMIUM = ["--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
            "--virtual-time-budget=5000"]
CHROMIUM_TIMEOUT_S = 60

# The test's page: each guide in a frame; once a frame has loaded (and with
# it every picture, loaded or broken), what the guide's pictures came to is
# written into the page, one JSON object for all frames.
PICTURE_PROBE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<pre id="result"></pre>
<script>
var pages = %s, result = {}, left = pages.length;
pages.forEach(function (page) {
  var frame = document.createElement("iframe");
  frame.addEventListener("load", function () {
    try {
      result[page] = Array.prototype.map.call(frame.contentDocument.images, function (img) {
        return {src: img.getAttribute("src"), complete: img.complete,
                width: img.naturalWidth, height: img.naturalHeight};
      });
    } catch (e) {
      result[page] = String(e);
    }
    if (--left === 0) {
      document.getElementById("result").textContent = JSON.stringify(result);
    }
  });
  frame.src = page;
  document.body.appendChild(frame);
});
</script>
</body></html>
"""


class PageParser(html.parser.HTMLParser):
    """The parts of a page that the test looks at: its title, its charset,
    the text of its h1 and h2 headings, the ids of its h2 and h3 headings
    in order, the ids, the links' targets, the sections that the links of
    its first list (its contents, nested lists and all) name, and the text
    of the element with the id result."""

    def __init__(self, text):
        super().__init__()
        self.title, self.charset, self.headings, self.ids, self.links = "", None, [], set(), []
        self.sections, self.contents = [], []
        self.result = ""
        self._in = None
        self._lists, self._contents_done = 0, False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "meta" and "charset" in attrs:
            self.charset = attrs["charset"]
        if tag in ("h2", "h3"):
            self.sections.append(attrs.get("id"))
        if tag in ("ul", "ol") and not self._contents_done:
            self._lists += 1
        if tag == "a" and "href" in attrs:
            self.links.append(attrs["href"])
            if self._lists and attrs["href"].startswith("#"):
                self.contents.append(urllib.parse.unquote(attrs["href"][1:]))
        if tag in ("title", "h1", "h2"):
            self._in = tag
            if tag != "title":
                self.headings.append((tag, ""))
        if attrs.get("id") == "result":
            self._in = "result"

    def handle_endtag(self, tag):
        if tag == self._in or (self._in == "result" and tag == "pre"):
            self._in = None
        if tag in ("ul", "ol") and self._lists:
            self._lists -= 1
            self._contents_done = self._lists == 0

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in in ("h1", "h2"):
            tag, text = self.headings[-1]
            self.headings[-1] = (tag, text + data)
        elif self._in == "result":
            self.result += data


def markdown_headings(text):
    """The h1 and h2 headings of a guide, from its Markdown, outside code
    blocks, as their text shows in the page."""
    headings, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"(#{1,2}) (.+)$", line)
        if m:
            headings.append(("h%d" % len(m.group(1)), m.group(2).replace("`", "").strip()))
    return headings


# A guide's lists, tables and code blocks, in the order they open, from its
# Markdown as CommonMark and GitHub's tables read it, and from its page.
# A list is ("ul" or "ol", its items), a table ("table", rows with the
# header, columns), a code block ("code", its text).
BLANK = re.compile(r"\s*$")
FENCE = re.compile(r"( {0,3})(`{3,}|~{3,})")
ITEM = re.compile(r"( {0,3})([-*+]|\d{1,9}[.)])( +|$)")
HEADING = re.compile(r" {0,3}#{1,6}( |$)")
QUOTE = re.compile(r" {0,3}> ?")
TABLE_RULE = re.compile(r" {0,3}\|? *:?-+:? *(\| *:?-+:? *)*\|? *$")


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


def table_cells(line):
    cells = re.split(r"(?<!\\)\|", line.strip())
    if cells and cells[0] == "":
        cells = cells[1:]
    if cells and cells[-1] == "":
        cells = cells[:-1]
    return cells


def starts_block(line):
    """Whether the line begins a block that ends a paragraph before it."""
    item = ITEM.match(line)
    return bool(FENCE.match(line) or HEADING.match(line) or QUOTE.match(line) or
                (item and item.group(3) and
                 (not item.group(2)[0].isdigit() or item.group(2)[:-1] == "1")))


def markdown_blocks(lines):
    blocks, i = [], 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        item = ITEM.match(line)
        if BLANK.match(line) or HEADING.match(line):
            i += 1
        elif fence:
            # Up to the closing fence of the same kind, at least as long.
            mark, code, i = fence.group(2), [], i + 1
            while i < len(lines) and not re.match(" {0,3}%s%s* *$" % (re.escape(mark), mark[0]), lines[i]):
                code.append(lines[i][min(len(fence.group(1)), indent_of(lines[i])):])
                i += 1
            blocks.append(("code", "".join(c + "\n" for c in code)))
            i += 1
        elif QUOTE.match(line):
            quoted = []
            while i < len(lines) and QUOTE.match(lines[i]):
                quoted.append(lines[i][QUOTE.match(lines[i]).end():])
                i += 1
            blocks += markdown_blocks(quoted)
        elif item:
            i = markdown_list(lines, i, blocks)
        elif "|" in line and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]) \
                and "|" in lines[i + 1]:
            columns, rows, i = len(table_cells(line)), 1, i + 2
            while i < len(lines) and not BLANK.match(lines[i]) and not starts_block(lines[i]):
                rows, i = rows + 1, i + 1
            blocks.append(("table", rows, columns))
        else:
            i += 1
            while i < len(lines) and not BLANK.match(lines[i]) and not starts_block(lines[i]):
                i += 1
    return blocks


def markdown_list(lines, i, blocks):
    """Reads the list that begins at lines[i] into blocks; the line after it."""
    first = ITEM.match(lines[i])
    bullet = first.group(2)[-1]
    kind = "ol" if first.group(2)[0].isdigit() else "ul"
    at = len(blocks)
    blocks.append(None)
    items = []
    while i < len(lines):
        item = ITEM.match(lines[i])
        if not item or item.group(2)[-1] != bullet:
            break
        column = item.end() if item.group(3) else len(item.group(0)) + 1
        body, i = [lines[i][item.end():]], i + 1
        fenced = bool(FENCE.match(body[0]))
        while i < len(lines):
            line = lines[i]
            if BLANK.match(line):
                body.append("")
            elif indent_of(line) >= column:
                body.append(line[column:])
                fenced ^= bool(FENCE.match(body[-1]))
            elif not fenced and not BLANK.match(body[-1]) and not starts_block(line) \
                    and not ITEM.match(line):
                body.append(line.strip())  # a paragraph's lazy continuation
            else:
                break
            i += 1
        items.append(body)
        # After a blank line, only a line that begins an item goes on with it.
        if i < len(lines) and not ITEM.match(lines[i]):
            break
    blocks[at] = (kind, len(items))
    for body in items:
        blocks += markdown_blocks(body)
    return i


class PageBlocks(html.parser.HTMLParser):
    """The same of a page: its ul and ol with their li, its tables with
    their tr and the cells of the first, its pre with their text."""

    def __init__(self, text):
        super().__init__()
        self.blocks, self._lists, self._table, self._code = [], [], None, None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        if tag in ("ul", "ol"):
            self._lists.append(len(self.blocks))
            self.blocks.append((tag, 0))
        elif tag == "li" and self._lists:
            kind, items = self.blocks[self._lists[-1]]
            self.blocks[self._lists[-1]] = (kind, items + 1)
        elif tag == "table":
            self._table = len(self.blocks)
            self.blocks.append(("table", 0, 0))
        elif tag == "tr" and self._table is not None:
            _, rows, columns = self.blocks[self._table]
            self.blocks[self._table] = ("table", rows + 1, columns)
        elif tag in ("th", "td") and self._table is not None:
            _, rows, columns = self.blocks[self._table]
            if rows == 1:
                self.blocks[self._table] = ("table", rows, columns + 1)
        elif tag == "pre":
            self._code = ""

    def handle_endtag(self, tag):
        if tag in ("ul", "ol") and self._lists:
            self._lists.pop()
        elif tag == "table":
            self._table = None
        elif tag == "pre" and self._code is not None:
            self.blocks.append(("code", self._code))
            self._code = None

    def handle_data(self, data):
        if self._code is not None:
            self._code += data


# Each way a guide nests one block in another, as a guide of its own, and
# the blocks that CommonMark reads in it.
NESTING = [
    ("a list two spaces into an item",
     "- a\n- b:\n  - c\n  - d\n- e\n",
     [("ul", 3), ("ul", 2)]),
    ("a code block in an item, and the items after the paragraph that follows it",
     "- a:\n\n  ```\n  one\n    two\n  ```\n\n  more.\n- b\n- c:\n\n  ```\n  {\"x\": \"<y>\"}\n  ```\n",
     [("ul", 3), ("code", "one\n  two\n"), ("code", '{"x": "<y>"}\n')]),
    ("a table in an item",
     "- a:\n\n  | k | v |\n  |---|---|\n  | 1 | 2 |\n  | 3 | 4 |\n",
     [("ul", 1), ("table", 3, 2)]),
    ("a list that ends a paragraph",
     "Text:\n- a\n- b\n\n1. c\n2. d\n",
     [("ul", 2), ("ol", 2)]),
    ("a quoted code span, a top-level fence with its language",
     "> `x`\n\n```ini\n[S]\nk=<v>\n```\n",
     [("code", "[S]\nk=<v>\n")]),
]


def guide_html():
    """scripts/guide_html.py, the build's converter of the guides."""
    found = runpy.run_path(str(harness.ROOT / "scripts" / "guide_html.py"), run_name="guide_html")
    return types.SimpleNamespace(**found)


class Release(harness.E2ETestCase):
    def release_zip(self):
        found = sorted(harness.bin_dir().parent.glob("mubflash-*-win32.zip"))
        self.assertEqual(len(found), 1, "one release package, built by the package target: %s" % found)
        version = re.fullmatch(r"mubflash-(\d+\.\d+\.\d+)-win32\.zip", found[0].name)
        self.assertIsNotNone(version, found[0].name)
        return found[0], version.group(1)

    def unpack(self):
        """The release package unpacked into a fresh work folder: the
        package's folder, its version and the paths of its files inside it."""
        path, version = self.release_zip()
        top = "mubflash-%s-win32/" % version
        with zipfile.ZipFile(path) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            work = self.work_folder()
            z.extractall(work)
        self.assertTrue(all(n.startswith(top) for n in names), names)
        return work / top.rstrip("/"), version, {n[len(top):] for n in names}

    def test_the_package_unpacks_into_a_program_that_starts(self):
        folder, version, inside = self.unpack()
        self.assertTrue(PROGRAM_FILES <= inside, inside)
        self.assertTrue(GUIDES <= inside, inside)
        self.assertTrue(PAGES <= inside, inside)
        self.assertFalse([n for n in inside if "bridgemini" in n.lower()], inside)
        # Every picture that the guide shows is there beside it.
        for guide in GUIDES:
            pictures = PICTURE.findall((folder / guide).read_text(encoding="utf-8"))
            self.assertTrue(pictures, guide)
            for picture in pictures:
                self.assertIn("docs/" + picture, inside)

        program = self.start(folder, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        # A first start in COM mode: the settings file is made beside it.
        self.assertEqual(harness.read_cfg_ini(folder)["Port"], "COM1")
        d.menu(10011)
        about = self.driver()
        about.find(ABOUT)
        self.assertEqual(about.text(1103), "版本：" + version)
        about.click(1107)
        for _ in range(50):
            if not about.exists():
                break
            d.sleep(100)
        self.close_tool(d, program)

        # The package tool reads a package with the deployment file beside it.
        (folder / "sample.mub").write_bytes(harness.package_file("VQ-2000", "HW1.2", "1.10", b"\x5a" * 300))
        tool = subprocess.run([str(harness.WINE_RUN), str(folder / "mubtool.exe"), "inspect",
                               harness.windows_path(folder / "sample.mub")],
                              capture_output=True, timeout=60)
        self.assertEqual(tool.returncode, 0, tool.stdout + tool.stderr)
        self.assertIn(b"VQ-2000", tool.stdout)

    def test_the_converter_keeps_every_block_where_the_markdown_has_it(self):
        converter = guide_html()
        work = self.work_folder()
        for name, text, blocks in NESTING:
            with self.subTest(name):
                self.assertEqual(markdown_blocks(text.splitlines()), blocks)
                source = work / "guide.en.md"
                source.write_text("# Title\n\n" + text, encoding="utf-8")
                self.assertEqual(PageBlocks(converter.convert(source, {})).blocks, blocks)

    def test_every_list_table_and_code_block_of_a_guide_is_one_in_its_page(self):
        self.maxDiff = None
        folder, _, inside = self.unpack()
        self.assertTrue(PAGES <= inside, inside)
        for guide in sorted(GUIDES):
            with self.subTest(guide):
                expected = markdown_blocks((folder / guide).read_text(encoding="utf-8").splitlines())
                # The guides have each kind: a reader that finds none reads nothing.
                self.assertEqual({b[0] for b in expected}, {"ul", "ol", "table", "code"}, guide)
                shown = PageBlocks((folder / html_page(guide)).read_text(encoding="utf-8")).blocks
                self.assertEqual(shown, expected, "%s against %s" % (html_page(guide), guide))

    def test_a_guide_opens_with_its_contents_window_before_command_line(self):
        folder, _, inside = self.unpack()
        self.assertTrue(PAGES <= inside, inside)
        for guide in sorted(GUIDES):
            with self.subTest(guide):
                page = PageParser((folder / html_page(guide)).read_text(encoding="utf-8"))
                # Its first list names every section and subsection, in order.
                self.assertEqual(page.contents, page.sections)
                self.assertTrue(len(page.sections) > 10, page.sections)
                missing = [link for link in page.links if link.startswith("#")
                           and urllib.parse.unquote(link[1:]) not in page.ids]
                self.assertEqual(missing, [], "links to sections that the page does not have")
                # The window's steps come before the command-line tool's part.
                text = (folder / guide).read_text(encoding="utf-8")
                window = text.index("\n## %s\n" % WINDOW_PART[guide])
                command_line = text.index("\n## %s\n" % COMMAND_LINE_PART[guide])
                self.assertLess(window, command_line)
                self.assertNotIn("mubtool upgrade", text[:window])

    def chromium(self, url, profile):
        """The DOM of the page at url once it has loaded, as Chromium prints it."""
        browser = shutil.which("chromium")
        self.assertIsNotNone(browser, "no chromium on PATH: scripts/install-deps.sh installs it")
        run = subprocess.run([browser, *CHROMIUM, "--user-data-dir=%s" % profile, "--dump-dom", url],
                             capture_output=True, timeout=CHROMIUM_TIMEOUT_S)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        return run.stdout.decode("utf-8")

    def test_the_pages_open_in_a_browser_with_their_pictures(self):
        folder, _, inside = self.unpack()
        profile = folder.parent / "chromium-profile"
        self.assertTrue(PAGES <= inside, inside)
        parsed = {}
        for page in sorted(PAGES):
            # UTF-8, and saying so, or a browser on a Chinese Windows reads
            # it in code page 936.
            parsed[page] = PageParser((folder / page).read_bytes().decode("utf-8"))
            self.assertEqual(parsed[page].charset, "utf-8", page)
            self.assertTrue(parsed[page].title.strip(), page)

        # Each guide's page, as the browser builds it, has the guide's title
        # and its headings, in order.
        for guide in sorted(GUIDES):
            page = html_page(guide)
            dom = PageParser(self.chromium((folder / page).as_uri(), profile))
            expected = markdown_headings((folder / guide).read_text(encoding="utf-8"))
            self.assertEqual(dom.headings, expected, page)
            self.assertEqual(dom.title, expected[0][1], page)

        # Each guide's pictures, loaded in the browser: the same pictures as
        # the Markdown shows, each one decoded (a broken one has no size).
        pages = [html_page(g) for g in sorted(GUIDES)]
        probe = folder.parent / "picture-probe.html"
        probe.write_text(PICTURE_PROBE % json.dumps([folder.name + "/" + p for p in pages]),
                         encoding="utf-8")
        dom = PageParser(self.chromium(probe.as_uri(), profile))
        self.assertTrue(dom.result, "the probe wrote no result: the frames never loaded")
        loaded = json.loads(dom.result)
        for guide, page in zip(sorted(GUIDES), pages):
            pictures = loaded[folder.name + "/" + page]
            self.assertIsInstance(pictures, list, "%s: %s" % (page, pictures))
            broken = [p["src"] for p in pictures if not (p["complete"] and p["width"] > 0 and p["height"] > 0)]
            self.assertEqual(broken, [], "%s shows broken pictures" % page)
            shown = PICTURE.findall((folder / guide).read_text(encoding="utf-8"))
            self.assertEqual([p["src"] for p in pictures], shown, page)

        # The first page's links lead to files of the package and to
        # sections that the pages have.
        links = [urllib.parse.urlsplit(link) for link in parsed[FIRST_PAGE].links]
        self.assertTrue(links, FIRST_PAGE)
        for link in links:
            self.assertFalse(link.scheme or link.netloc, "%s links outside the package: %s"
                             % (FIRST_PAGE, link.geturl()))
            target = urllib.parse.unquote(link.path) or FIRST_PAGE
            self.assertIn(target, inside, "%s links to a missing file: %s" % (FIRST_PAGE, link.geturl()))
            if link.fragment:
                ids = parsed[target].ids if target in parsed else set()
                self.assertTrue(urllib.parse.unquote(link.fragment) in ids,
                                "%s links to a missing section: %s" % (FIRST_PAGE, link.geturl()))


if __name__ == "__main__":
    harness.main()
