"""Checks a metrics text as node_exporter's textfile collector would take it.

Prometheus's own text parser must read it; every metric has one HELP and one
TYPE line before its samples, its name begins kiv_proxy_, and a counter's
ends in _total. A histogram's buckets rise with their bounds up to +Inf,
which equals its _count, and it has a _sum. Prints what is wrong and exits 1,
or exits 0.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def problems_of(text):
    problems = []
    helped, typed = set(), {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name = line.split()[2]
            if name in helped:
                problems.append(f"{name}: a second HELP line")
            helped.add(name)
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split()
            if name in typed:
                problems.append(f"{name}: a second TYPE line")
            typed[name] = kind
        elif line:
            name = family_of(line.split("{")[0].split(" ")[0], typed)
            if name not in helped or name not in typed:
                problems.append(f"{name}: a sample without HELP and TYPE before it")
    for name, kind in typed.items():
        if name not in helped:
            problems.append(f"{name}: TYPE without HELP")
        if not name.startswith("kiv_proxy_"):
            problems.append(f"{name}: does not begin kiv_proxy_")
        if (kind == "counter") != name.endswith("_total"):
            problems.append(f"{name}: a {kind} {'without' if kind == 'counter' else 'with'} _total")
    try:
        families = list(text_string_to_metric_families(text))
        if not families:
            problems.append("the parser found no metric")
        for family in families:
            if family.type == "histogram":
                problems += histogram_problems(family)
    except Exception as error:  # ValueError and others
        problems.append(f"the parser refused the text: {error!r}")
    return problems


def family_of(sample, typed):
    """The metric a sample belongs to: a histogram's carry a suffix."""
    for suffix in ("_bucket", "_sum", "_count"):
        base = sample[: -len(suffix)]
        if sample.endswith(suffix) and typed.get(base) == "histogram":
            return base
    return sample


def histogram_problems(family):
    name = family.name
    buckets = [(float(s.labels["le"]), s.value) for s in family.samples if s.name == name + "_bucket"]
    counts = [s.value for s in family.samples if s.name == name + "_count"]
    problems = []
    if not buckets or buckets[-1][0] != float("inf"):
        problems.append(f"{name}: no +Inf bucket last")
    if any(later[0] <= earlier[0] or later[1] < earlier[1] for earlier, later in zip(buckets, buckets[1:])):
        problems.append(f"{name}: buckets do not rise with their bounds: {buckets}")
    if not buckets or counts != [buckets[-1][1]]:
        problems.append(f"{name}: _count {counts} is not the +Inf bucket")
    if len([s for s in family.samples if s.name == name + "_sum"]) != 1:
        problems.append(f"{name}: no one _sum")
    return problems


def main():
    with open(sys.argv[1], encoding="utf-8") as metrics:
        problems = problems_of(metrics.read())
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
