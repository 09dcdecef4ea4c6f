"""Prints "FILE CLASS.METHOD" for every test case of the *_test.py files here, for CTest to register.
The files are read, not imported: importing them would start their peers' set-up."""
import ast
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def file_cases(path):
    classes = {node.name: node for node in ast.parse(open(path, encoding="utf-8").read()).body
               if isinstance(node, ast.ClassDef)}

    def tests(cls, seen=()):
        own = [f.name for f in cls.body if isinstance(f, ast.FunctionDef) and f.name.startswith("test")]
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in classes and base.id not in seen:
                own += [t for t in tests(classes[base.id], seen + (cls.name,)) if t not in own]
        return own

    return [f"{name}.{test}" for name, cls in classes.items() for test in sorted(tests(cls))]


def main():
    for name in sorted(os.listdir(here)):
        if not name.endswith("_test.py"):
            continue
        found = file_cases(os.path.join(here, name))
        if not found:
            sys.exit(f"{name}: no test case found")
        for case in found:
            print(name, case)


if __name__ == "__main__":
    main()
