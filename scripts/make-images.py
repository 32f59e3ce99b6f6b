#!/usr/bin/python3
"""Draws the product's artwork: the banner, the About picture, the application icon and the
desktop entry's icon.

The mark is a radio mast sending three arcs of waves. Run from anywhere with Debian's
python3-pil; the images land in src/app/images/resources/ and packaging/.
"""
import math
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(TOP, "src", "app", "images", "resources")
DESKTOP_ICON = os.path.join(TOP, "packaging", "orvik-programmer.png")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
TEAL = (0, 122, 135, 255)
GRAY = (88, 92, 98, 255)


# How far above its base the mark reaches, per pixel of mast: the hub at 0.82, the outer arc's
# radius 0.43 from it, its highest point 20 degrees off the vertical, and half a line's width.
MARK_REACH = 0.82 + 0.43 * math.sin(math.radians(70)) + 1 / 28


def fit_mark(draw, cx, base, top, color):
    """The mark standing on `base` whose outer arcs just reach `top`, so that nothing is cut."""
    draw_mark(draw, cx, base, int((base - top) / MARK_REACH), color)


def draw_mark(draw, cx, base, height, color):
    """A mast of `height` pixels standing on `base`, centred on cx, with waves on both sides."""
    top = base - height
    w = max(2, height // 14)
    draw.polygon([(cx - height * 0.22, base), (cx, top + height * 0.18), (cx + height * 0.22, base)],
                 outline=color, width=w)
    draw.line([(cx - height * 0.13, base - height * 0.3), (cx + height * 0.13, base - height * 0.3)], fill=color, width=w)
    hub = top + height * 0.18
    r = height * 0.07
    draw.ellipse([cx - r, hub - r, cx + r, hub + r], fill=color)
    for k in (1, 2, 3):
        rr = height * 0.12 * k + r
        box = [cx - rr, hub - rr, cx + rr, hub + rr]
        draw.arc(box, 200, 250, fill=color, width=w)
        draw.arc(box, 290, 340, fill=color, width=w)


def banner(path):
    img = Image.new("RGBA", (894, 214), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([4, 4, 889, 209], radius=28, fill=(236, 238, 240, 255), outline=GRAY, width=4)
    # Inside the frame's line at the top, with the same margin as the text's.
    fit_mark(d, 120, 190, 18, TEAL)
    font = ImageFont.truetype(FONT, 66)
    d.text((230, 48), "Orvik", font=font, fill=GRAY)
    small = ImageFont.truetype(FONT, 40)
    d.text((234, 128), "Programmer Utility", font=small, fill=TEAL)
    img.save(path, "PNG")


def about_picture(path):
    img = Image.new("RGBA", (377, 267), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    fit_mark(d, 188, 258, 8, TEAL)
    # A palette image with one fully transparent entry: PNG colour type 3 with a tRNS chunk.
    pal = img.convert("RGB").quantize(colors=15)
    mask = img.getchannel("A").point(lambda a: 255 if a < 128 else 0)
    pal.paste(15, mask=mask)
    pal.save(path, "PNG", transparency=15, bits=8)


def icon_image(size):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse([4, 4, size - 5, size - 5], fill=(236, 238, 240, 255), outline=TEAL, width=10)
    # Inside the ring: its top lies 30 pixels below the picture's at the mark's width.
    fit_mark(d, size // 2, size - 40, 34, TEAL)
    return img


def icon(path):
    size = 255
    img = icon_image(size)
    # One 32-bit BMP entry, written by hand so that the file holds exactly that.
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray()
        for x in range(size):
            r, g, b, a = img.getpixel((x, y))
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    xor = b"".join(rows)
    mask_stride = ((size + 31) // 32) * 4
    and_mask = bytes(mask_stride * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    data = header + xor + and_mask
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1))
        f.write(struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), 6 + 16))
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    banner(os.path.join(OUT, "logo2WEB_gray.png"))
    about_picture(os.path.join(OUT, "logoonly.png"))
    icon(os.path.join(OUT, "logoonly.ico"))
    # The desktop's icon theme wants a standard size.
    icon_image(256).save(DESKTOP_ICON, "PNG")
    return 0


if __name__ == "__main__":
    sys.exit(main())
