"""Checks of the built documentation site, for scripts/docs.sh.

references SITE: every local file that a page of SITE loads or links to is there.
page PAGE DOM SCREENSHOT [TEXT...]: the page's DOM, as Chromium left it after the page's scripts
ran, holds each TEXT and loads no local file that is missing, and its screenshot is not blank.
"""

import html.parser
import pathlib
import sys
import urllib.parse

from PIL import Image


class References(html.parser.HTMLParser):
    """The local files a page loads or links to (href and src without a scheme)."""

    def __init__(self):
        super().__init__()
        self.files = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value:
                parts = urllib.parse.urlsplit(value)
                if not parts.scheme and parts.path:
                    self.files.add(urllib.parse.unquote(parts.path))


def missing_references(page, text):
    references = References()
    references.feed(text)
    folder = pathlib.Path(page).parent
    return [f"{path} is not there" for path in sorted(references.files)
            if not (folder / path).exists()], len(references.files)


def blank(screenshot):
    # A rendered page has text and pictures on its background: the most frequent colour must
    # leave a good share of the pixels to others, and those must not be one flat colour either.
    image = Image.open(screenshot).convert("RGB")
    colours = image.getcolors(maxcolors=image.width * image.height)
    most = max(count for count, _ in colours)
    other = 1 - most / (image.width * image.height)
    summary = (f"{image.width}x{image.height}, {other:.1%} of the pixels off the background, "
               f"{len(colours)} colours")
    return other < 0.03 or len(colours) < 50, summary


def main(command, *arguments):
    if command == "references":
        (site,) = arguments
        problems, pages = [], 0
        for page in sorted(pathlib.Path(site).rglob("*.html")):
            missing, _ = missing_references(page, page.read_text())
            problems += [f"{page.relative_to(site)}: {problem}" for problem in missing]
            pages += 1
        if problems:
            sys.exit("docs: FAILED: " + "; ".join(problems))
        print(f"{pages} pages, every local reference there")
    elif command == "page":
        page, dom, screenshot, *required = arguments
        text = pathlib.Path(dom).read_text()
        problems = [f"the page lacks {snippet!r}" for snippet in required if snippet not in text]
        missing, count = missing_references(page, text)
        problems += missing
        is_blank, summary = blank(screenshot)
        if is_blank:
            problems.append(f"the screenshot is nearly blank ({summary})")
        if problems:
            sys.exit(f"docs: FAILED: {page}: " + "; ".join(problems))
        print(f"{page}: {summary}, {count} local references")
    else:
        sys.exit(f"unknown command {command!r}")


if __name__ == "__main__":
    main(*sys.argv[1:])
