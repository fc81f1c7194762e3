#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The pictures of the integration guide must not drift from the engine.

The state diagram's nodes named STATE_* are exactly the states of
`enum ClientState` in client/client.hpp, and each of them has a labelled way
in and a labelled way out. Each committed SVG shows exactly the nodes and
edges of its dot source (graphviz writes one <title> per node and edge), so
the picture in the guide is the one the source describes. The guide shows
both pictures.

usage: check_diagrams.py SOURCE-DIR
"""
import html
import re
import sys
from pathlib import Path

top = Path(sys.argv[1])
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def engine_states():
    header = (top / "client/client.hpp").read_text()
    body = re.search(r"enum\s+ClientState\b[^{]*\{(.*?)\};", header, re.S)
    if not body:
        fail("no enum ClientState in client/client.hpp")
        return set()
    return set(re.findall(r"\b(STATE_[A-Z_]+)\s*=", body.group(1)))


def statements(text):
    """Lines of a dot file without comments, an attribute list that runs
    over several lines joined into its statement."""
    text = re.sub(r"//[^\n]*", "", text)
    out, depth = [], 0
    for ch in text:
        depth += ch == "["
        depth -= ch == "]"
        out.append(" " if ch == "\n" and depth else ch)
    return "".join(out).splitlines()


def dot_graph(path):
    """Node names and (tail, head, label) edges of a plain dot file as we
    write them: one statement per line."""
    nodes, edges = set(), []
    # The edge attribute default of the lines above, as dot applies it.
    invisible = False
    for line in statements(path.read_text()):
        line = line.strip().rstrip(";")
        if line.startswith("edge"):
            invisible = "style=invis" in line
            continue
        if not line or line.startswith(("digraph", "graph", "node", "}")):
            continue
        attrs = ""
        m = re.match(r"^(.*?)\s*\[(.*)\]$", line)
        if m:
            line, attrs = m.group(1), m.group(2)
        hidden = "style=invis" in attrs or (invisible and "style=" not in attrs)
        label = re.search(r'label="((?:[^"\\]|\\.)*)"', attrs)
        label = label.group(1) if label else ""
        line = re.sub(r"^\{\s*rank=same;\s*", "", line).rstrip("} ;")
        for stmt in [s.strip() for s in line.split(";") if s.strip()]:
            parts = [p.strip() for p in stmt.split("->")]
            nodes.update(parts)
            for a, b in zip(parts, parts[1:]):
                if not hidden:
                    edges.append((a, b, label))
    return nodes, edges


def svg_titles(path):
    titles = re.findall(r"<title>(.*?)</title>", path.read_text())
    return {html.unescape(t) for t in titles[1:]}  # the first is the graph's


states = engine_states()
if len(states) < 6:
    fail("read only %d states from enum ClientState" % len(states))

diagram = top / "docs/diagrams/client-states.dot"
nodes, edges = dot_graph(diagram)
drawn = {n for n in nodes if n.startswith("STATE_")}
for s in sorted(states - drawn):
    fail("state %s of the engine is not in %s" % (s, diagram.name))
for s in sorted(drawn - states):
    fail("%s draws %s, which the engine does not have" % (diagram.name, s))
for s in sorted(states & drawn):
    outs = [e for e in edges if e[0] == s and e[2]]
    ins = [e for e in edges if e[1] == s and e[2]]
    if not outs or not ins:
        fail("%s has no labelled edge %s" % (s, "out" if not outs else "in"))
for a, b, label in edges:
    if (a in states or b in states) and not label:
        fail("edge %s -> %s has no event on it" % (a, b))

for source in sorted((top / "docs/diagrams").glob("*.dot")):
    svg = source.with_suffix(".svg")
    if not svg.exists():
        fail("%s has no committed %s" % (source.name, svg.name))
        continue
    nodes, edges = dot_graph(source)
    expected = nodes | {"%s->%s" % (a, b) for a, b, _ in edges}
    shown = svg_titles(svg)
    if expected != shown:
        fail("%s is out of date with %s (redraw: dot -Tsvg %s -o %s); differs in %s"
             % (svg.name, source.name, source.name, svg.name,
                sorted(expected ^ shown)[:6]))
    guide = (top / "docs/integration.md").read_text()
    if "diagrams/%s" % svg.name not in guide:
        fail("docs/integration.md does not show diagrams/%s" % svg.name)

print("diagrams: %d failure(s); %d engine states drawn" % (len(failures), len(states & drawn)))
sys.exit(1 if failures else 0)
