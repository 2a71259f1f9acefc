"""Reads a JUnit XML file with junitparser, as a CI server would, and prints
what it found as JSON: per suite its counts, properties, cases and system-out."""
import json
import sys

from junitparser import JUnitXml, TestSuite

xml = JUnitXml.fromfile(sys.argv[1])
suites = [xml] if isinstance(xml, TestSuite) else list(xml)
out = []
for suite in suites:
    system_out = suite._elem.find("system-out")
    out.append({
        "name": suite.name,
        "tests": suite.tests,
        "failures": suite.failures,
        "errors": suite.errors,
        "time": suite.time,
        "properties": {p.name: p.value for p in suite.properties()},
        "system_out": system_out.text if system_out is not None else None,
        "cases": [{
            "name": case.name,
            "classname": case.classname,
            "time": case.time,
            "results": [{"kind": type(r).__name__, "type": r.type, "message": r.message, "text": r.text}
                        for r in case.result],
        } for case in suite],
    })
json.dump(out, sys.stdout)
