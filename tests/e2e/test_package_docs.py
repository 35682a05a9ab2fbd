# The item reference (docs/items.md) keeps up with the agent: every key the agent registers, as
# print mode lists them, has a section, and the reference names no key the agent does not know.
import re

import pytest

from conftest import REPO, print_items

REFERENCE = REPO / "docs" / "items.md"
# Registered but left out by print mode: reached only through the aliases of PerfCounter lines.
NOT_PRINTED = {"__UserPerfCounter"}


def printed_keys(agent_bin, run_agent, tmp_path):
    empty = tmp_path / "empty.conf"
    empty.write_text("")
    status, out, err = run_agent(["-c", agent_bin.native_path(empty), "-p"])
    assert status == 0, err
    # Each key is a name with its sample parameters.
    return [key.split("[", 1)[0] for key, _, _ in print_items(out)]


def reference_sections():
    return re.findall(r"^### `([^`]+)`$", REFERENCE.read_text(), re.MULTILINE)


def test_every_printed_key_has_a_section(agent_bin, run_agent, tmp_path):
    keys = printed_keys(agent_bin, run_agent, tmp_path)
    assert len(keys) > 40
    sections = set(reference_sections())
    assert [key for key in keys if key not in sections] == []
    assert sections - set(keys) == NOT_PRINTED


def test_sections_are_complete_and_listed_once():
    text = REFERENCE.read_text()
    sections = reference_sections()
    assert len(sections) == len(set(sections))
    summary = re.findall(r"^\| `([^`]+)` \|", text, re.MULTILINE)
    assert sorted(summary) == sorted(sections)
    for block in re.split(r"^### ", text, flags=re.MULTILINE)[1:]:
        key = block.split("`")[1]
        for part in ("**Parameters**", "**Value**", "**Example**", "**Builds**"):
            assert part in block, "%s: no %s" % (key, part)
        assert re.search(r"Windows:\s+[a-zA-Z]", block) and re.search(r"Linux:\s+[a-zA-Z]", block), key


def example(key):
    """The example of a key's section, as the reference writes it."""
    block = re.split(r"^### ", REFERENCE.read_text(), flags=re.MULTILINE)
    text = next(b for b in block if b.startswith("`%s`" % key))
    return text[text.index("**Example**"):]


def test_the_regexp_example_works_as_written(agent_bin, run_agent, make_config, tmp_path):
    m = re.search(r"`vfs\.file\.regexp\[C:\\app\\app\.log,([^`]*)\]` → `42` for a line\s+`([^`]*)`",
                  example("vfs.file.regexp"))
    assert m, example("vfs.file.regexp")
    log = tmp_path / "app.log"
    log.write_text("starting\n%s\n" % m.group(2))
    key = "vfs.file.regexp[%s,%s]" % (agent_bin.native_path(log), m.group(1))
    status, out, err = run_agent(["-c", make_config(""), "-t", key])
    assert (status, out.split()[-1]) == (0, "[s|42]"), out + err


@pytest.mark.parametrize("setting, value", [("EnableRemoteCommands=1\n", "[t|test]"),
                                            ("", "[m|YVN_NOTSUPPORTED]")])
def test_the_command_example_needs_remote_commands_in_test_mode(agent_bin, run_agent, make_config,
                                                                setting, value):
    assert "`system.run[echo test]` → `test`" in example("system.run")
    assert "EnableRemoteCommands=1" in example("system.run")
    status, out, err = run_agent(["-c", make_config(setting), "-t", "system.run[echo test]"])
    assert (status, out.rstrip().split(" ")[-1]) == (0, value), out + err
