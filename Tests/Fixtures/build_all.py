#!/usr/bin/python3
"""Builds every generated test fixture into the folder given as the only argument.

Each fixtures_*.py module beside this file exposes build(outdir: pathlib.Path). Modules write
through write_atomically() so that a test never sees half a file.
"""
import importlib.util
import pathlib
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: build_all.py OUTDIR", file=sys.stderr)
        return 2
    outdir = pathlib.Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for path in sorted(here.glob("fixtures_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.build(outdir)
        print(f"built {path.stem}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
