# SPDX-License-Identifier: MIT
"""kestrom-catalog's JSON held to its schema (schema/kestrom-catalog.schema.json,
installed as share/kestrom/kestrom-catalog.schema.json) by Debian's
python3-jsonschema: as published, and as a strict copy that also refuses a
member the schema does not name, so that output which grows without its
schema fails here.  A signature object stays open: its members grow.
Imported by the tool's test scripts after testlib."""
import json

import jsonschema

from testlib import SOURCE

SCHEMA = json.loads((SOURCE / "schema" / "kestrom-catalog.schema.json").read_text())


def strict(node):
    """node with additionalProperties false wherever it names properties
    and says nothing of others ("then" and "else" refine, and add none)."""
    if isinstance(node, list):
        return [strict(v) for v in node]
    if not isinstance(node, dict):
        return node
    out = {k: (v if k in ("then", "else", "if") else strict(v)) for k, v in node.items()}
    if "properties" in out and "additionalProperties" not in out:
        out["additionalProperties"] = False
    return out


class JsonOutputs:
    """Every JSON text the tool printed, validated as it comes; one check at
    the end says how many, and names the first that failed.  Another
    schema (the fleet report's) may be given, with its name."""

    def __init__(self, schema=SCHEMA, name="the schema"):
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        self.validators = [cls(schema), cls(strict(schema))]
        self.count, self.failures, self.name = 0, [], name

    def __call__(self, text, what):
        self.count += 1
        try:
            doc = json.loads(text)
        except ValueError as e:
            self.failures.append(f"{what}: not JSON ({e}): {text!r}")
            return
        for v, form in zip(self.validators, ("schema", "strict schema")):
            error = jsonschema.exceptions.best_match(v.iter_errors(doc))
            if error is not None:
                self.failures.append(f"{what}: {form}: {error.message} at "
                                     f"{'/'.join(map(str, error.absolute_path))}: {text[:4000]!r}")
                return

    def finish(self, check):
        """One check, when there was JSON to check."""
        if self.count:
            check(not self.failures,
                  f"{self.name} holds for each of the {self.count} JSON outputs",
                  "\n        ".join(self.failures[:3]))
