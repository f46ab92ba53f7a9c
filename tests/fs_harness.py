"""A client for the file routes on top of the shared bridge fixtures (conftest.py): grants,
writes, moves and reads with one caller's token, and the mirror ledger of the bridge's data
folder."""
import json
import os
import urllib.parse

from bridge_fixture import program_path

PROJECT = "p42"


class FsClient:
    def __init__(self, bridge, env):
        self.bridge = bridge
        self.app_data = env["LOCALAPPDATA"]
        self.ledger_path = os.path.join(self.app_data, "Vantrel", "mirror-ledger.json")
        self.token = bridge.token(sub="user-1", project=PROJECT, org="org-1")

    def request(self, method, path, body=None, token="default", query=None, timeout=120):
        if query is not None:
            path += "?" + urllib.parse.urlencode(query)
        if token == "default":
            token = self.token
        headers = {"Authorization": "Bearer " + token} if token is not None else {}
        return self.bridge.request(method, path, headers=headers, json=body, timeout=timeout)

    def grant(self, root, scopes=("read", "write"), token="default"):
        reply = self.request("POST", "/v1/grants", {"root": program_path(root), "scopes": list(scopes)}, token=token)
        assert reply.status == 200, reply
        return reply.json()["grant_id"]

    def write(self, grant, path, content, mirror=None):
        body = {"grant": grant, "path": path, "content": content}
        if mirror is not None:
            body["mirror"] = mirror
        return self.request("POST", "/v1/fs/write", body)

    def move(self, from_grant, from_path, to_grant, to_path):
        return self.request("POST", "/v1/fs/move", {"from_grant": from_grant, "from_path": from_path,
                                                    "to_grant": to_grant, "to_path": to_path})

    def read(self, grant, path, route="/v1/fs/read"):
        return self.request("GET", route, query={"grant": grant, "path": path})

    def log_lines(self):
        return self.bridge.log_messages()

    def ledger(self):
        with open(self.ledger_path, encoding="utf-8") as f:
            return json.load(f)


def content_tag(data: bytes) -> str:
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"fnv1a64:{h:016x}:{len(data)}"


def mirror_key(path: str) -> str:
    """The ledger's key of a canonical path: without the long form's \\\\?\\, backslashes, lower case."""
    return path.removeprefix("\\\\?\\").replace("/", "\\").lower()


def exact_json(value) -> bytes:
    """The bridge's JSON: compact, keys in ascending order, non-ASCII unescaped."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()
