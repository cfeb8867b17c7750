"""The cost per note against the number of notes, as a plain SVG: log-log
axes, one line a program. Written by hand so that it needs no library."""
import math

WIDTH, HEIGHT = 720, 460
LEFT, RIGHT, TOP, BOTTOM = 80, 170, 50, 60
COLOURS = {"notesum": "#1f6fb4", "wc -l": "#6a6a6a", "reference.py": "#c0392b"}
# For the lines named at run time (the parallel comparison's), in turn.
MORE_COLOURS = ["#2e8b57", "#e67e22", "#8e44ad", "#16a085"]


def _decades(low, high):
    return list(range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1))


def _label(exponent):
    return f"10<tspan dy='-6' font-size='10'>{exponent}</tspan>"


def cost_per_note_svg(series, startup_seconds):
    """`series` maps a program to (notes, ns per note) points."""
    points = [p for line in series.values() for p in line]
    xs = _decades(min(p[0] for p in points), max(p[0] for p in points))
    ys = _decades(min(p[1] for p in points), max(p[1] for p in points))
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def px(notes):
        return LEFT + (math.log10(notes) - xs[0]) / (xs[-1] - xs[0]) * plot_w

    def py(ns):
        return TOP + plot_h - (math.log10(ns) - ys[0]) / (ys[-1] - ys[0]) * plot_h

    out = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{WIDTH}' height='{HEIGHT}' "
           f"font-family='sans-serif' font-size='13'>",
           f"<rect width='{WIDTH}' height='{HEIGHT}' fill='white'/>",
           f"<text x='{LEFT}' y='28' font-size='16'>Cost per note of whole runs on musical input "
           f"(notesum's start-up: {startup_seconds * 1e3:.2f} ms)</text>"]
    for e in xs:
        x = px(10**e)
        out.append(f"<line x1='{x:.1f}' y1='{TOP}' x2='{x:.1f}' y2='{TOP + plot_h}' "
                   f"stroke='#e4e4e4'/>")
        out.append(f"<text x='{x:.1f}' y='{TOP + plot_h + 22}' text-anchor='middle'>"
                   f"{_label(e)}</text>")
    for e in ys:
        y = py(10**e)
        out.append(f"<line x1='{LEFT}' y1='{y:.1f}' x2='{LEFT + plot_w}' y2='{y:.1f}' "
                   f"stroke='#e4e4e4'/>")
        out.append(f"<text x='{LEFT - 8}' y='{y + 4:.1f}' text-anchor='end'>{_label(e)}</text>")
    out.append(f"<rect x='{LEFT}' y='{TOP}' width='{plot_w}' height='{plot_h}' fill='none' "
               f"stroke='black'/>")
    out.append(f"<text x='{LEFT + plot_w / 2}' y='{HEIGHT - 14}' text-anchor='middle'>"
               f"notes in input.txt</text>")
    out.append(f"<text transform='translate(22 {TOP + plot_h / 2}) rotate(-90)' "
               f"text-anchor='middle'>nanoseconds per note (median)</text>")
    more = iter(MORE_COLOURS * len(series))
    for row, (name, line) in enumerate(series.items()):
        if not line:
            continue
        colour = COLOURS.get(name) or next(more)
        path = " ".join(f"{px(n):.1f},{py(ns):.1f}" for n, ns in line)
        out.append(f"<polyline points='{path}' fill='none' stroke='{colour}' stroke-width='2'/>")
        for n, ns in line:
            out.append(f"<circle cx='{px(n):.1f}' cy='{py(ns):.1f}' r='4' fill='{colour}'>"
                       f"<title>{name}: {n} notes, {ns:.3g} ns per note</title></circle>")
        ly = TOP + 20 + 24 * row
        out.append(f"<line x1='{LEFT + plot_w + 16}' y1='{ly}' x2='{LEFT + plot_w + 40}' "
                   f"y2='{ly}' stroke='{colour}' stroke-width='2'/>")
        out.append(f"<text x='{LEFT + plot_w + 46}' y='{ly + 4}'>{name}</text>")
    out.append("</svg>")
    return "\n".join(out) + "\n"
