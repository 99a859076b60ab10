"""Checks of the built documentation site, for scripts/docs.sh.

references SITE: every local file that a page of SITE loads or links to is there.
page PAGE DOM SCREENSHOT [TEXT...]: the page's DOM, as Chromium left it after the page's scripts
ran, holds each TEXT and loads no local file that is missing, and its screenshot is not blank.
probe PAGE OUT: OUT is PAGE with the script that measures what the page cuts off once laid out.
cut-off NAME DOM: the measurements in the DOM of a probe that Chromium rendered are all empty.
"""

import html
import html.parser
import json
import pathlib
import re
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


# Run once the page is laid out: every box in the page's content whose content is wider than the
# box (a table or a code or output block that would need scrolling sideways; Chromium's headless
# window hides scroll bars, so a reader would not even see one), the page itself wider than the
# window, and every picture shown at less than 70% of its width, whose text is then too small to
# read. The findings go into the DOM, as the text of one element.
PROBE = """<script>
addEventListener("load", () => {
  const found = [];
  const named = (e) => e.tagName.toLowerCase() +
    (typeof e.className === "string" && e.className.trim() ? "." + e.className.trim().split(/\\s+/).join(".") : "");
  const text = (e) => JSON.stringify(e.textContent.trim().replace(/\\s+/g, " ").slice(0, 60));
  if (document.documentElement.scrollWidth > innerWidth + 1) {
    found.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${innerWidth} px window`);
  }
  for (const e of document.querySelectorAll("article *")) {
    if (e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1 &&
        getComputedStyle(e).overflowX !== "visible") {
      found.push(`${named(e)} ${text(e)}: ${e.scrollWidth} px of content in ${e.clientWidth} px`);
    }
    if (e.tagName === "IMG" && e.naturalWidth > 0 && e.width < 0.7 * e.naturalWidth) {
      found.push(`${e.getAttribute("src")}: shown ${e.width} px wide of its ${e.naturalWidth} px`);
    }
  }
  const out = document.createElement("pre");
  out.id = "zelt-cut-off";
  out.textContent = JSON.stringify(found);
  document.body.append(out);
});
</script>
"""


def cut_off(dom):
    found = re.search(r'<pre id="zelt-cut-off">(.*?)</pre>', dom, flags=re.DOTALL)
    if found is None:
        return ["the probe did not run"]
    return json.loads(html.unescape(found.group(1)))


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
    elif command == "probe":
        page, out = arguments
        text = pathlib.Path(page).read_text()
        pathlib.Path(out).write_text(text.replace("</body>", PROBE + "</body>", 1))
    elif command == "cut-off":
        name, dom = arguments
        problems = cut_off(pathlib.Path(dom).read_text())
        if problems:
            print(f"docs: {name} at 1280 px cuts off: " + "; ".join(problems), file=sys.stderr)
            sys.exit(1)
    else:
        sys.exit(f"unknown command {command!r}")


if __name__ == "__main__":
    main(*sys.argv[1:])
