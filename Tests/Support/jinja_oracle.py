#!/usr/bin/python3
"""Renders chat templates with python3-jinja2 set up as the model hub's renderers set theirs up:
an immutable sandbox with trim_blocks, lstrip_blocks and loop controls, the globals
raise_exception and strftime_now, and a tojson filter over json.dumps (ensure_ascii off, indent,
separators and sort_keys passed through).

Usage: jinja_oracle.py CASES.json  ->  stdout: a JSON list, one entry per case:
  {"text": "..."}  or  {"error": "raised" | "syntax" | "other", "message": "..."}
where CASES.json holds [{"template": "...", "context": {...}}, ...].
"""
import json
import sys
from datetime import datetime

import jinja2
from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment


class Raised(Exception):
    pass


def raise_exception(message):
    raise Raised(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def strftime_now(format):
    return datetime.now().strftime(format)


def make_environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def main():
    env = make_environment()
    with open(sys.argv[1], "r", encoding="utf-8") as f:
        cases = json.load(f)
    compiled = {}
    results = []
    for case in cases:
        source = case["template"]
        try:
            if source not in compiled:
                compiled[source] = env.from_string(source)
            results.append({"text": compiled[source].render(**case["context"])})
        except Raised as e:
            results.append({"error": "raised", "message": str(e)})
        except jinja2.TemplateSyntaxError as e:
            results.append({"error": "syntax", "message": str(e)})
        except Exception as e:  # noqa: BLE001 - every other failure is one kind for the comparison
            results.append({"error": "other", "message": type(e).__name__ + ": " + str(e)})
    json.dump(results, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    sys.exit(main())
