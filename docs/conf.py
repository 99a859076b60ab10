"""Sphinx configuration of zelt's documentation site.

scripts/docs.sh builds it from a copy of docs/ in which the tutorial notebooks are the copies it
executed (build/notebooks), so the site shows their outputs and runs nothing itself.
The API pages read the docstrings of the installed modules.
"""

import importlib.metadata

project = "zelt"
author = "The zelt developers"
copyright = "the zelt developers"
release = importlib.metadata.version("zelt-quantum")
version = release

extensions = [
    "myst_nb",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
]

# Markdown pages (myst_nb brings myst-parser), notebooks through myst_nb.
exclude_patterns = ["requirements.txt", "**/.ipynb_checkpoints"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# The notebooks arrive executed; building the site never runs one again.
nb_execution_mode = "off"
# Progress lines of a cell arrive as one stream output per line: shown as one block.
nb_merge_streams = True

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": True}

html_theme = "furo"
html_title = f"zelt {release}"
html_static_path = ["_static"]
# Code, outputs and wide tables readable at 1280 pixels.
html_css_files = ["readable.css"]
# Pages link to the repository for files that are not pages (examples, scripts).
html_theme_options = {
    "source_repository": "https://github.com/zelt-project/zelt/",
    "source_branch": "main",
    "source_directory": "docs/",
}


def _literal_bars(app, what, name, obj, options, lines):
    # The compiled module's docstrings are plain text, where "|1100>" is a ket: shown as written,
    # not read as a reStructuredText substitution.
    if name == "zelt" or name.startswith("zelt."):
        lines[:] = [line.replace("|", "\\|") for line in lines]


def setup(app):
    app.connect("autodoc-process-docstring", _literal_bars)
