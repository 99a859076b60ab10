"""The README as the package index shows it: its links must work away from the repository.

The index renders README.md on its own page, where a relative link points nowhere; links into
the repository are absolute and start with the repository address of the package metadata. Its
code, and the code of the site's guide pages, prints what it says it prints.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[4]


def source_url():
    pyproject = (ROOT / "pyproject.toml").read_text()
    urls = pyproject[pyproject.index("[project.urls]"):]
    return re.search(r'^Source = "([^"]+)"$', urls, flags=re.MULTILINE).group(1)


def test_readme_links_are_absolute():
    readme = (ROOT / "README.md").read_text()
    links = re.findall(r"\]\(([^)\s]+)\)", readme)
    assert len(links) > 10, links
    relative = [link for link in links if not link.startswith(("#", "https://"))]
    assert relative == []
    repository = source_url()
    into_repository = [link for link in links if "github.com" in link]
    assert into_repository, links
    assert [link for link in into_repository if not link.startswith(repository + "/")] == []


def test_in_page_links_name_headings():
    readme = (ROOT / "README.md").read_text()
    # GitHub's anchors: the heading in lower case, punctuation other than - and _ dropped, spaces
    # as hyphens.
    anchors = {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
               for h in re.findall(r"^#+ (.*)$", readme, flags=re.MULTILINE)}
    targets = set(re.findall(r"\]\(#([^)]+)\)", readme))
    assert targets and targets <= anchors, targets - anchors


# A line of a block that states what it prints: `print(...)  # value`.
PRINTS = r"^print\(.*\)\s+# (.*)$"


def python_blocks():
    # Every block of the README, and the blocks of the site's guide pages that state what they
    # print (the others need packages that the tests do not install, such as PySCF).
    blocks = []
    for page in ["README.md", "docs/zelt.md", "docs/interop.md", "docs/vqe.md"]:
        text = (ROOT / page).read_text()
        for block in re.findall(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL):
            if page == "README.md" or re.search(PRINTS, block, flags=re.MULTILINE):
                blocks.append(pytest.param(block, id=f"{page}: {block.splitlines()[-1][:40]}"))
    return blocks


@pytest.mark.parametrize("block", python_blocks())
def test_readme_code_prints_what_its_comments_say(block, tmp_path):
    # Each `print(...)  # value` line of a block must print that value, in that order.
    expected = re.findall(PRINTS, block, flags=re.MULTILINE)
    assert expected, block
    run = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    lines = iter(run.stdout.splitlines())
    for value in expected:
        assert any(line == value for line in lines), (value, run.stdout)


# A block followed by one paragraph and the text block of its whole output.
SHOWN_OUTPUT = r"^```python\n((?:[^`]|`(?!``))*)^```\n\n(?:[^`\n][^\n]*\n)+\n```text\n(.*?)^```$"


def test_readme_shows_the_whole_output_of_its_zelt_quick_start(tmp_path):
    readme = (ROOT / "README.md").read_text()
    shown = re.findall(SHOWN_OUTPUT, readme, flags=re.MULTILINE | re.DOTALL)
    assert shown and any("zelt.QuantumBrask" in block for block, _ in shown), shown
    for block, output in shown:
        run = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                             text=True, check=True)
        # Line for line, the loop's own lines included; the blank lines that end the circuit's
        # text do not show in the block.
        assert run.stdout.rstrip("\n") + "\n" == output


@pytest.mark.parametrize("example", ["h2.py", "lih.py", "custom_hamiltonian.py"])
def test_examples_reach_their_targets(example, tmp_path):
    run = subprocess.run([sys.executable, str(ROOT / "examples" / example)], cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    assert "Strategy: Converged. Halting." in run.stdout
    assert re.search(r"^converged\s*: True$", run.stdout, flags=re.MULTILINE), run.stdout


def test_lih_prints_the_value_the_readme_quotes(tmp_path):
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "lih.py")], cwd=tmp_path,
                         capture_output=True, text=True, check=True)
    value = re.search(r"^final_energy\s*: (\S+)$", run.stdout, flags=re.MULTILINE).group(1)
    assert value == "-7.799999999999999"
    assert f"`lih.py` prints `final_energy` as\n{value}" in (ROOT / "README.md").read_text()


@pytest.mark.parametrize("missing", ["numpy", "openfermion", "scipy"])
def test_an_example_without_its_extra_names_the_install_command(tmp_path, missing):
    # A None entry in sys.modules makes the import fail as if the package were not installed.
    example = ROOT / "examples" / "molecules.py"
    code = (f"import runpy, sys; sys.modules[{missing!r}] = None; "
            f"runpy.run_path({str(example)!r}, run_name='__main__')")
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr == (f"examples/molecules.py needs {missing!r}, which is not installed: "
                          'pip install "zelt-quantum[interop]"\n')
    assert 'Needs the interop extra: pip install "zelt-quantum[interop]"' in example.read_text()
