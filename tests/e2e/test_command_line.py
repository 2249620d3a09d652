"""The desktop program's command line, run as a user would."""
import os
import subprocess

import pytest

BIN = os.path.join(os.environ.get("TARVEX_BIN_DIR", "build/bin"), "tarvex")


def run(args, home):
    env = dict(os.environ, HOME=str(home))
    env.pop("DISPLAY", None)
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=30, env=env)


def test_help_prints_usage_and_exits_zero(tmp_path):
    for flag in ("-h", "--help"):
        r = run([flag], tmp_path)
        assert r.returncode == 0
        assert "Tarvex Desktop Entry Point" in r.stdout
        assert "--debug" in r.stdout


@pytest.mark.parametrize("args", [["--debug"], ["--nosuch"], ["stray"]])
def test_malformed_command_line_exits_two_with_usage_on_stderr(tmp_path, args):
    r = run(args, tmp_path)
    assert r.returncode == 2
    assert "Tarvex Desktop Entry Point" in r.stderr
    assert "error" in r.stderr.lower()
    assert not (tmp_path / "tarvex.log").exists(), "nothing may happen before the command line is read"
