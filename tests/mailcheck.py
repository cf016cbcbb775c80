#!/usr/bin/python3
"""Parse one saved message with Python's email package and print JSON.

  /usr/bin/python3 tests/mailcheck.py MESSAGE.eml

Output: {"header_names": [...in order...], "headers": {name: [decoded
values]}, "content_type", "parts": [{"content_type", "charset",
"transfer_encoding", "text"}], "text": first text/plain part, "html": first
text/html part, "defects": [...]} - texts decoded to Unicode.
"""
import json
import sys
from email import policy
from email.parser import BytesParser


def main():
    with open(sys.argv[1], "rb") as f:
        msg = BytesParser(policy=policy.default).parse(f)
    out = {"header_names": list(msg.keys()), "headers": {},
           "content_type": msg.get_content_type(), "parts": [],
           "text": None, "html": None,
           "defects": [repr(d) for d in msg.defects]}
    for name in msg.keys():
        out["headers"].setdefault(name, [str(v) for v in msg.get_all(name)])
    for part in msg.walk():
        if part.is_multipart():
            continue
        text = part.get_content()
        out["parts"].append({"content_type": part.get_content_type(),
                             "charset": part.get_content_charset(),
                             "transfer_encoding": part.get("Content-Transfer-Encoding"),
                             "text": text})
        out["defects"] += [repr(d) for d in part.defects]
        if part.get_content_type() == "text/plain" and out["text"] is None:
            out["text"] = text
        if part.get_content_type() == "text/html" and out["html"] is None:
            out["html"] = text
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
