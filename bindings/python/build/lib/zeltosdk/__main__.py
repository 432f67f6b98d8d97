"""python3 -m zeltosdk --version: the library's version and where it was found."""
import argparse
import sys

from . import library_path, version


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m zeltosdk")
    p.add_argument("--version", action="store_true", help="print the library's version")
    p.add_argument("--library", action="store_true", help="print the loaded library's path")
    a = p.parse_args()
    if a.library:
        print(library_path())
    if a.version or not a.library:
        print(f"zeltosdk {version()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
