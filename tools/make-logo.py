#!/usr/bin/env python3
"""Draws the console logo, assets/corvanel.png: 300 x 80 pixels, RGBA, 8 bits per channel.

The PNG is committed; the build never runs this script. To draw it again (needs python3-pil and
fonts-dejavu-core):  tools/make-logo.py assets/corvanel.png
"""
import math
import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH, HEIGHT = 300, 80
SCALE = 4  # drawn large, then scaled down for smooth edges
BLUE = (0, 103, 191, 255)
BLUE_DARK = (0, 74, 140, 255)
INK = (34, 34, 34, 255)
GREY = (110, 110, 110, 255)
WHITE = (255, 255, 255, 255)
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FONT_BOOK = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def s(v):
    return int(round(v * SCALE))


def draw_mark(d):
    # A rounded square with a circular arrow: a copy that comes round again.
    x0, y0, size = 10, 12, 56
    d.rounded_rectangle([s(x0), s(y0), s(x0 + size), s(y0 + size)], radius=s(13), fill=BLUE)
    d.rounded_rectangle([s(x0), s(y0 + size / 2), s(x0 + size), s(y0 + size)], radius=s(13), fill=BLUE_DARK)
    d.rectangle([s(x0), s(y0 + size / 2), s(x0 + size), s(y0 + size / 2 + 14)], fill=BLUE_DARK)
    cx, cy, r, w = x0 + size / 2, y0 + size / 2, 16, 6
    start, end = 40, 320  # degrees, clockwise from three o'clock
    d.arc([s(cx - r), s(cy - r), s(cx + r), s(cy + r)], start=start, end=end, fill=WHITE, width=s(w))
    # Arrow head at the end of the arc, pointing along the turn.
    a = math.radians(end)
    tip_r = r - w / 2
    px, py = cx + tip_r * math.cos(a), cy + tip_r * math.sin(a)
    tx, ty = -math.sin(a), math.cos(a)  # direction of travel (clockwise on screen)
    nx, ny = math.cos(a), math.sin(a)
    head = 9
    pts = [
        (px + tx * head, py + ty * head),
        (px + nx * head * 0.95 - tx * 1.5, py + ny * head * 0.95 - ty * 1.5),
        (px - nx * head * 0.95 - tx * 1.5, py - ny * head * 0.95 - ty * 1.5),
    ]
    d.polygon([(s(x), s(y)) for x, y in pts], fill=WHITE)
    # A dot in the middle: the kept snapshot.
    d.ellipse([s(cx - 4), s(cy - 4), s(cx + 4), s(cy + 4)], fill=WHITE)


def main(out):
    img = Image.new("RGBA", (s(WIDTH), s(HEIGHT)), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    draw_mark(d)
    name = ImageFont.truetype(FONT_BOLD, s(34))
    d.text((s(78), s(38)), "Corvanel", font=name, fill=INK, anchor="ls")
    tag = ImageFont.truetype(FONT_BOOK, s(13))
    d.text((s(80), s(60)), "B A C K U P", font=tag, fill=GREY, anchor="ls")
    img = img.resize((WIDTH, HEIGHT), Image.LANCZOS)
    img.save(out, "PNG", optimize=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/corvanel.png")
