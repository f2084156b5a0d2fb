#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Renders the kit's texts as pages that open in a browser.

    tools/pages.py --out DIR --style kit/style.css [--pictures DIR] [--pandoc pandoc]
                   [--title TEXT] [--index NAME] KIT_PATH=SOURCE ...

Each KIT_PATH=SOURCE is one Markdown text of the kit: SOURCE is read, and
KIT_PATH is where the kit holds it (README.md, docs/lab.md). DIR receives the
page beside where the text lies in the kit (README.html, docs/lab.html), the
stylesheet as style.css, index.html (or NAME) linking every page (and each PDF
that --printed names), English and Turkish
(a text named *.tr.md is Turkish), and each picture a page shows, where its
reference puts it. DIR is thus a tree to lay over the kit's folder.

pandoc, Debian's, converts, as GitHub reads Markdown (so a heading's anchor is
the one GitHub gives it), with a template of our own: no script, nothing
fetched, no style but ours. A link to a text of the kit leads to its page; a
link to any other file of the kit is left as it is. A picture is taken from
--pictures when its reference names a folder called pictures, else from
beside the text's source, and must exist. In the lab's hints (hints.md,
hints.tr.md) each section, a level-2 heading and what follows it, is folded:
a <details> element with the heading's anchor as its id and the heading as
its summary, closed until the reader opens it (and open on paper, as the
stylesheet prints it). The keys and the rubric open with a list of their
headings; a link within a page whose text is a question's number alone
("see [12](#12-the-gate)") shows the question's title. Each code block,
table and picture is a box that scrolls on a narrow screen, takes the
keyboard's focus and has a name; a code block's lines are a span each,
which the stylesheet wraps under themselves on paper. Each page names its
title for the top of each printed sheet. The same texts give the same
bytes.
"""

import argparse
import html
import json
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

TEMPLATE = """<!DOCTYPE html>
<html lang="$lang$">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$pagetitle$</title>
<link rel="stylesheet" href="$style$">
<style>@page { @top-left { content: "$printtitle$"; font: 9pt "DejaVu Sans", Arial, sans-serif; color: #555555; } }</style>
</head>
<body>
$if(nav)$
<nav class="pages" aria-label="$navlabel$">$nav$</nav>
$endif$
<main>
$body$
</main>
</body>
</html>
"""

WORDS = {
    "en": {"index": "Contents", "other": "Türkçe", "language": "English", "pages": "The kit's pages",
           "code": "Code block", "table": "Table", "picture": "Picture", "full": "Open the picture full size",
           "toc": "Contents of this page"},
    "tr": {"index": "İçindekiler", "other": "English", "language": "Türkçe", "pages": "Setin sayfaları",
           "code": "Kod bloğu", "table": "Tablo", "picture": "Resim", "full": "Resmi tam boyutta açın",
           "toc": "Bu sayfanın içindekileri"},
}


def fail(message):
    sys.exit(f"pages.py: {message}")


def language(kit_path):
    return "tr" if kit_path.endswith(".tr.md") else "en"


def page_path(kit_path):
    return kit_path[:-len(".md")] + ".html"


def relative(target, start):
    """The relative URL from the page at `start` to the kit path `target`."""
    return posixpath.relpath(target, posixpath.dirname(start) or ".")


def is_local(url):
    parsed = urllib.parse.urlsplit(url)
    return not parsed.scheme and not parsed.netloc and not url.startswith("#")


def walk(node, visit):
    if isinstance(node, dict):
        if node.get("t") in ("Link", "Image"):
            visit(node)
        for value in node.values():
            walk(value, visit)
    elif isinstance(node, list):
        for value in node:
            walk(value, visit)


def plain(inlines):
    words = []
    def collect(node):
        if isinstance(node, dict):
            if node.get("t") in ("Str", "Code"):
                words.append(node["c"] if node["t"] == "Str" else node["c"][1])
            elif node.get("t") in ("Space", "SoftBreak"):
                words.append(" ")
            else:
                collect(node.get("c"))
        elif isinstance(node, list):
            for value in node:
                collect(value)
    collect(inlines)
    return "".join(words)


def is_hints(kit_path):
    return re.fullmatch(r"hints(\.[a-z][a-z])?\.md", posixpath.basename(kit_path)) is not None


def raw_html(text):
    return {"t": "RawBlock", "c": ["html", text]}


def fold(blocks):
    """The blocks with each level-2 section folded into a closed <details>
    element, whose id is the heading's anchor and whose summary is the
    heading; a section ends at the next heading of level 2 or 1."""
    folded, inside = [], False
    for block in blocks:
        if block["t"] == "Header" and block["c"][0] <= 2:
            if inside:
                folded.append(raw_html("</details>"))
                inside = False
            if block["c"][0] == 2:
                anchor = block["c"][1][0]
                folded.append(raw_html(f'<details id="{html.escape(anchor)}">\n'
                                       f'<summary>{html.escape(plain(block["c"][2]))}</summary>'))
                inside = True
                continue
        folded.append(block)
    if inside:
        folded.append(raw_html("</details>"))
    return folded


def convert(pandoc, text, kit_path, pages, assets, template, nav, style):
    """One text to its page: the links to texts become links to pages; returns (html, title)."""
    ast = json.loads(run(pandoc, ["-f", "gfm", "-t", "json"], text))
    here = posixpath.dirname(kit_path)
    if is_hints(kit_path):
        ast["blocks"] = fold(ast["blocks"])

    def visit(node):
        target = node["c"][2]
        url = target[0]
        if not is_local(url):
            return
        path, _, anchor = url.partition("#")
        resolved = posixpath.normpath(posixpath.join(here, urllib.parse.unquote(path)))
        if node["t"] == "Link":
            if path.endswith(".md") and resolved in pages:
                target[0] = relative(page_path(resolved), kit_path) + (f"#{anchor}" if anchor else "")
        else:
            assets.setdefault(resolved, (kit_path, urllib.parse.unquote(path)))

    walk(ast["blocks"], visit)
    headings = {block["c"][1][0]: plain(block["c"][2]) for block in ast["blocks"] if block["t"] == "Header"}
    walk(ast["blocks"], lambda node: name_reference(node, headings))
    title = next((plain(block["c"][2]) for block in ast["blocks"]
                  if block["t"] == "Header" and block["c"][0] == 1), posixpath.basename(kit_path))
    body = run(pandoc, ["-f", "json", "-t", "html5", "--standalone", "--no-highlight",
                        "--template", template, "-M", f"pagetitle={title}", "-V", f"lang={language(kit_path)}",
                        "-V", f"style={relative('style.css', kit_path)}", "-V", f"nav={nav}",
                        "-V", f"printtitle={css_string(title)}",
                        "-V", f"navlabel={WORDS[language(kit_path)]['pages']}"],
               json.dumps(ast))
    body = finish(body, language(kit_path))
    if has_contents(kit_path):
        body = body.replace("</h1>", "</h1>\n" + contents(ast["blocks"], language(kit_path)), 1)
    return body, title


def name_reference(node, headings):
    """A link within the page whose text is a question's number alone ([12]
    to "### 12. The gate") is given the question's title: "12. The gate"."""
    if node["t"] != "Link":
        return
    url = node["c"][2][0]
    number = plain(node["c"][1]).strip()
    if url.startswith("#") and number.isdigit():
        heading = headings.get(urllib.parse.unquote(url[1:]), "")
        if re.match(rf"{number}\.\s", heading):
            node["c"][1] = [{"t": "Str", "c": heading}]


def has_contents(kit_path):
    """The long texts, the keys and the rubric, open with their contents."""
    return re.fullmatch(r"(analysis|rubric)(\.[a-z][a-z])?\.md", posixpath.basename(kit_path)) is not None


def contents(blocks, lang):
    """The page's headings of levels 2 and 3 as a list of links, each
    level 3 under the level 2 before it."""
    tree = []
    for block in blocks:
        if block["t"] != "Header" or block["c"][0] not in (2, 3):
            continue
        item = f'<a href="#{html.escape(block["c"][1][0])}">{html.escape(plain(block["c"][2]))}</a>'
        if block["c"][0] == 2 or not tree:
            tree.append((item, []))
        else:
            tree[-1][1].append(item)
    lines = []
    for item, under in tree:
        if under:
            lines.append(f"<li>{item}<ul>" + "".join(f"<li>{part}</li>" for part in under) + "</ul></li>")
        else:
            lines.append(f"<li>{item}</li>")
    words = WORDS[lang]
    return (f'<nav class="toc" aria-labelledby="toc-title"><h2 id="toc-title">{words["toc"]}</h2>\n'
            f'<ul>\n' + "\n".join(lines) + "\n</ul>\n</nav>")


def finish(page, lang):
    """The page as a reader of any screen or paper takes it: each code block
    and table that may scroll takes the keyboard's focus and has a name; a
    code block's lines are a span each, so that a long one wraps under
    itself on paper; a picture is shown at its own size, where its smallest
    words can be read, in a box that scrolls, and says that it opens full
    size."""
    words = WORDS[lang]
    count = {"pre": 0, "table": 0, "picture": 0}

    def code(match):
        attributes, opening, text = match.groups()
        count["pre"] += 1
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        spans = "".join(f'<span class="line">{line}\n</span>' for line in lines)
        return (f'<pre{attributes} tabindex="0" role="region" aria-label="{words["code"]} {count["pre"]}">'
                f'{opening}{spans}</code></pre>')

    def table(match):
        count["table"] += 1
        return (f'<div class="table" tabindex="0" role="region" aria-label="{words["table"]} {count["table"]}">'
                f'{match.group(0)}</div>')

    page = re.sub(r"<pre([^>]*)>(<code[^>]*>)(.*?)</code></pre>", code, page, flags=re.S)
    # In a table's code, a long name may break after an inner "_", "." or
    # ",", where a reader sees it go on (PAGE_READWRITE, kernel32.closehandle),
    # rather than widen the table past the paper.
    def breakable(match):
        return re.sub(r"(?<=[A-Za-z0-9])([_.,])(?=[A-Za-z0-9])", r"\1<wbr>", match.group(0))

    page = re.sub(r"<t[dh][ >].*?</t[dh]>",
                  lambda cell: re.sub(r"<code>[^<]*</code>", breakable, cell.group(0)), page, flags=re.S)
    page = re.sub(r"<table[ >].*?</table>", table, page, flags=re.S)
    def picture(match):
        count["picture"] += 1
        return (f'<div class="picture" tabindex="0" role="region" aria-label="{words["picture"]} {count["picture"]}">'
                f'{match.group(1)}{match.group(2)}<span class="full-size"><br>{words["full"]}</span></a></div>')

    page = re.sub(r'<p>(<a href="[^"]+\.svg">)(<img\s[^>]*>)</a></p>', picture, page, flags=re.S)
    return page


def css_string(text):
    """`text` as the content of a CSS string in double quotes."""
    return "".join(f"\\{ord(c):x} " if c in '"\\\n' or ord(c) < 32 else c for c in text)


def run(pandoc, arguments, text):
    completed = subprocess.run([pandoc, *arguments], input=text.encode("utf-8"), capture_output=True)
    if completed.returncode != 0 or completed.stderr:
        fail(f"pandoc {' '.join(arguments[:4])}: {completed.stderr.decode(errors='replace').strip()}")
    return completed.stdout.decode("utf-8")


def navigation(kit_path, pages, index_name):
    words = WORDS[language(kit_path)]
    links = [f'<a href="{html.escape(relative(index_name, kit_path))}">{words["index"]}</a>']
    if language(kit_path) == "tr":
        other = kit_path[:-len(".tr.md")] + ".md"
    else:
        other = kit_path[:-len(".md")] + ".tr.md"
    if other in pages:
        links.append(f'<a href="{html.escape(relative(page_path(other), kit_path))}" '
                     f'hreflang="{language(other)}">{WORDS[language(other)]["language"]}</a>')
    return " · ".join(links)


def main():
    parser = argparse.ArgumentParser(description="Renders the kit's Markdown texts as pages for a browser.")
    parser.add_argument("--out", required=True)
    parser.add_argument("--style", required=True)
    parser.add_argument("--pictures", help="the folder the pictures are drawn to")
    parser.add_argument("--pandoc", default="pandoc")
    parser.add_argument("--title", default="ornek")
    parser.add_argument("--index", default="index.html", help="the contents page's name")
    parser.add_argument("--printed", action="append", default=[], metavar="KIT_PATH",
                        help="a PDF the edition holds (docs/lab.pdf), which the contents page links")
    parser.add_argument("texts", nargs="+", metavar="KIT_PATH=SOURCE")
    arguments = parser.parse_args()

    pages = {}
    for text in arguments.texts:
        kit_path, _, source = text.partition("=")
        if not kit_path.endswith(".md") or not source or kit_path in pages:
            fail(f"not one KIT_PATH=SOURCE of a Markdown text: {text}")
        pages[kit_path] = source

    with tempfile.TemporaryDirectory() as scratch:
        template = os.path.join(scratch, "page.html")
        with open(template, "w", encoding="utf-8") as file:
            file.write(TEMPLATE)
        output = os.path.join(scratch, "pages")
        assets, titles = {}, {}
        for kit_path in sorted(pages):
            with open(pages[kit_path], encoding="utf-8") as file:
                text = file.read()
            page, titles[kit_path] = convert(arguments.pandoc, text, kit_path, pages, assets, template,
                                             navigation(kit_path, pages, arguments.index), arguments.style)
            write(output, page_path(kit_path), page)
        for kit_path in sorted(assets):
            referrer, reference = assets[kit_path]
            parts = kit_path.split("/")
            if arguments.pictures and len(parts) >= 2 and parts[-2] == "pictures":
                source = os.path.join(arguments.pictures, parts[-1])
            else:
                source = os.path.join(os.path.dirname(pages[referrer]), reference)
            if kit_path.startswith("../") or not os.path.isfile(source):
                fail(f"{referrer} shows {reference}, which is not there ({source})")
            with open(source, "rb") as file:
                write(output, kit_path, file.read())
        with open(arguments.style, "rb") as file:
            write(output, "style.css", file.read())
        write(output, arguments.index, index(arguments, pages, titles, template, scratch))
        if os.path.exists(arguments.out):
            shutil.rmtree(arguments.out)
        shutil.copytree(output, arguments.out)


SHEET = {"en": ("answer-sheet.pdf", "The answer sheet, to print and fill in by hand (PDF)"),
         "tr": ("answer-sheet.tr.pdf", "Cevap kâğıdı, yazdırıp elle doldurmak için (PDF)")}


def index(arguments, pages, titles, template, scratch):
    """The contents of the kit: every page, the English ones and the Turkish
    ones (in a part marked as Turkish), each with its PDF when the edition
    holds one; and the answer sheet's PDF form."""
    lines = [f"# {arguments.title}", ""]
    printed = set(arguments.printed)
    for lang in ("en", "tr"):
        listed = [p for p in sorted(pages, key=order) if language(p) == lang]
        if not listed:
            continue
        if lang != "en":
            lines += [f'<div lang="{lang}">', ""]
        lines += [f"## {WORDS[lang]['language']}", ""]
        for kit_path in listed:
            title = escape_markdown(titles[kit_path])
            line = f"- [{title}]({page_path(kit_path)}) (`{kit_path}`)"
            pdf = kit_path[:-len(".md")] + ".pdf"
            if pdf in printed:
                line += f" · [{title} (PDF)]({pdf})"
            lines.append(line)
        sheet, words = SHEET[lang]
        if sheet in printed:
            lines.append(f"- [{escape_markdown(words)}]({sheet})")
        lines.append("")
        if lang != "en":
            lines += ["</div>", ""]
    ast = json.loads(run(arguments.pandoc, ["-f", "gfm", "-t", "json"], "\n".join(lines)))
    return run(arguments.pandoc, ["-f", "json", "-t", "html5", "--standalone", "--template", template,
                                  "-M", f"pagetitle={arguments.title}", "-V", "lang=en", "-V", "style=style.css",
                                  "-V", f"printtitle={css_string(arguments.title)}", "-V", "nav="], json.dumps(ast))


def order(kit_path):
    # The README first, then the lab and its hints, then the rest as named.
    name = posixpath.basename(kit_path)
    rank = 0 if name.startswith("README") else 1 if name.startswith("lab") else 2 if is_hints(kit_path) else 3
    return rank, kit_path


def escape_markdown(text):
    return re.sub(r"([\\`*_\[\]<>])", r"\\\1", text)


def write(root, kit_path, content):
    path = os.path.join(root, *kit_path.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content.encode("utf-8") if isinstance(content, str) else content)


if __name__ == "__main__":
    main()
