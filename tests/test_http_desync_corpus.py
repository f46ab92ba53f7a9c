"""The HTTP desync corpus (data others wrote, beside the project in ../shared/corpora): every
request that it ranks severe gets one 400 and the connection's end. A file of its own, so that a
run without the corpus reports this test skipped (run_e2e's exit for a file whose every test
skipped) rather than inside the framing tests that pass."""
import os
from pathlib import Path

import pytest

from test_http_limits import refused_outright


@pytest.fixture(scope="module")
def heads():
    """The requests that the HTTP desync corpus ranks severe, as raw heads (before the bridge
    starts, which a run without the corpus then spares)."""
    corpora = os.environ.get("VANTREL_CORPORA_DIR")
    folder = Path(corpora or "", "http-desync-guardian", "tests")
    if not corpora or not folder.is_dir():
        # Under CI the corpora must be there: a run that skipped them would read as complete.
        if os.environ.get("CI") == "true":
            pytest.fail(f"the HTTP desync corpus is not at {folder}")
        pytest.skip(f"the HTTP desync corpus is not at {folder}")
    yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")

    def raw(value):  # the corpus writes raw bytes as \\xNN escapes, read as characters below 256
        return b"".join(c.encode("latin-1") if ord(c) < 256 else c.encode() for c in str(value))

    heads = {}
    for file in sorted(folder.glob("*.yaml")):
        for case in yaml.safe_load(file.read_text(encoding="utf-8")) or []:
            if case["expected"]["tier"] != "Severe":
                continue
            headers = case.get("headers") or []
            head = raw(f"{case['method']} {case['uri']} {case['version']}") + b"\r\n"
            if not any(str(h["name"]).lower() == "host" for h in headers):
                head += b"Host: 127.0.0.1\r\n"
            head += b"".join(raw(h["name"]) + b": " + raw(h["value"]) + b"\r\n" for h in headers)
            heads[f"{file.stem}: {case['name']}"] = head
    return heads


# Line folding, which the parser unfolds into a space as RFC 9112 \u00a7 5.2 allows.
UNFOLDED = {"severe: [white-space]Content-Length and Content-Length"}


def test_severe_desync_corpus_cases_are_refused(heads, bridge):
    assert len(heads) > 50
    assert [name for name, head in heads.items() if name not in UNFOLDED and not refused_outright(head)] == []
