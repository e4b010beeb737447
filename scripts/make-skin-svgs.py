#!/usr/bin/env python3
"""Writes the SVG sources of the skin's images, resources/skin/img/*.svg, one
per PNG of the skin package and at the pixel size the layouts use. The build
renders them with rsvg-convert (see resources/skin/CMakeLists.txt). Run again
only to change the art; the build reads the committed SVG files."""
import os
import sys

INK = "#0F0F0F"
GREY = "#8A8A8A"
LIGHT = "#F4F4F4"
BLUE_A = "#1E5ADC"
BLUE_B = "#28C8A0"


def svg(w, h, body, defs=""):
    head = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">\n')
    if defs:
        head += f"<defs>{defs}</defs>\n"
    return head + body + "\n</svg>\n"


def gradient(name, a, b, x2="0", y2="1"):
    return (f'<linearGradient id="{name}" x1="0" y1="0" x2="{x2}" y2="{y2}">'
            f'<stop offset="0" stop-color="{a}"/><stop offset="1" stop-color="{b}"/></linearGradient>')


def pill(w, h, fill, stroke=None):
    r = h / 2
    extra = f' stroke="{stroke}" stroke-width="1"' if stroke else ""
    return svg(w, h, f'<rect x="0.5" y="0.5" width="{w - 1}" height="{h - 1}" rx="{r - 0.5}" fill="{fill}"{extra}/>')


def round_rect(w, h, r, fill):
    return svg(w, h, f'<rect width="{w}" height="{h}" rx="{r}" fill="{fill}"/>')


def logo_tile(size, radius_ratio=0.22):
    # The product mark: a rounded square in the icon's blue-to-teal gradient
    # with a white ring and a dot, as resources/app.ico draws it.
    s = size
    r = s * radius_ratio
    body = (f'<rect width="{s}" height="{s}" rx="{r}" fill="url(#g)"/>'
            f'<circle cx="{s / 2}" cy="{s / 2}" r="{s * 0.27}" fill="none" stroke="#FFFFFF" '
            f'stroke-width="{s * 0.08}"/>'
            f'<circle cx="{s / 2}" cy="{s / 2}" r="{s * 0.09}" fill="#FFFFFF"/>')
    return body, gradient("g", BLUE_A, BLUE_B, "1", "1")


def product_logo(w, h):
    body, defs = logo_tile(min(w, h))
    return svg(w, h, body, defs)


def title_art():
    # "Pelrin" drawn as strokes, so the art needs no installed font.
    w, h = 1707, 512
    sw = 44
    strokes = [
        "M150,400 V80 H240 A90,90 0 0 1 240,260 H150",      # P
        "M360,300 H560 A100,100 0 1 0 531,371",              # e
        "M660,80 V400",                                      # l
        "M780,400 V200 M780,290 A90,90 0 0 1 870,200 H900",  # r
        "M1000,400 V200",                                    # i (stem)
        "M1120,400 V200 M1120,300 A100,100 0 0 1 1320,300 V400",  # n
    ]
    paths = "".join(f'<path d="{d}"/>' for d in strokes)
    body = (f'<g transform="translate(118,16)" fill="none" stroke="{INK}" stroke-width="{sw}" '
            f'stroke-linecap="round" stroke-linejoin="round">{paths}</g>'
            f'<circle cx="{1000 + 118}" cy="{120 + 16}" r="27" fill="{INK}"/>')
    return svg(w, h, body)


def carousel(index):
    w, h = 664, 355
    colours = [("#EAF1FF", "#C9DBFF"), ("#E9FBF5", "#BDEFD9"), ("#FFF4E5", "#FFDDB0"), ("#F3EDFF", "#D9C9FF")]
    a, b = colours[index]
    defs = gradient("bg", a, b, "1", "1")
    # A screen with app tiles, a different arrangement on every page.
    tiles = []
    for i in range(index + 3):
        x = 250 + (i % 3) * 62
        y = 120 + (i // 3) * 62
        tiles.append(f'<rect x="{x}" y="{y}" width="48" height="48" rx="12" fill="#FFFFFF" opacity="0.9"/>')
    body = (f'<rect width="{w}" height="{h}" fill="url(#bg)"/>'
            f'<circle cx="{90 + index * 140}" cy="300" r="120" fill="#FFFFFF" opacity="0.35"/>'
            f'<rect x="220" y="80" width="224" height="200" rx="18" fill="{INK}" opacity="0.85"/>'
            f'<rect x="236" y="100" width="192" height="160" rx="8" fill="url(#bg)"/>'
            + "".join(tiles)
            + f'<rect x="300" y="286" width="64" height="10" rx="5" fill="{INK}" opacity="0.6"/>')
    return svg(w, h, body, defs)


def cross(size, colour, disc=None):
    c = size / 2
    k = size * 0.39 / 2
    body = f'<circle cx="{c}" cy="{c}" r="{c}" fill="{disc}"/>' if disc else ""
    body += (f'<path d="M{c - k},{c - k} L{c + k},{c + k} M{c + k},{c - k} L{c - k},{c + k}" '
             f'stroke="{colour}" stroke-width="1.5" stroke-linecap="round"/>')
    return svg(size, size, body)


def minus(size, colour, disc=None):
    c = size / 2
    k = size * 0.39 / 2
    body = f'<circle cx="{c}" cy="{c}" r="{c}" fill="{disc}"/>' if disc else ""
    body += f'<path d="M{c - k},{c} H{c + k}" stroke="{colour}" stroke-width="1.5" stroke-linecap="round"/>'
    return svg(size, size, body)


def chevron(size, up, colour):
    c = size / 2
    xl, xr = c - 0.4 * size * 0.5, c + 0.4 * size * 0.5
    yu, yd = c - 0.19 * size * 0.5, c + 0.19 * size * 0.5
    pts = f"{xl},{yd} {c},{yu} {xr},{yd}" if up else f"{xl},{yu} {c},{yd} {xr},{yu}"
    return svg(size, size, f'<polyline points="{pts}" fill="none" stroke="{colour}" '
                           f'stroke-width="{size * 0.06}" stroke-linecap="round" stroke-linejoin="round"/>')


def folder(size, colour):
    s = size
    d = (f"M{s * 0.14},{s * 0.2} H{s * 0.42} L{s * 0.5},{s * 0.3} H{s * 0.86} "
         f"V{s * 0.8} H{s * 0.14} Z M{s * 0.5},{s * 0.68} H{s * 0.74}")
    return svg(s, s, f'<path d="{d}" fill="none" stroke="{colour}" stroke-width="1.6" '
                     f'stroke-linecap="round" stroke-linejoin="round"/>')


def check_box(size, checked, colour):
    s = size
    if checked:
        return svg(s, s, f'<rect width="{s}" height="{s}" rx="4" fill="{colour}"/>'
                         f'<polyline points="{s * 0.31},{s * 0.52} {s * 0.45},{s * 0.67} {s * 0.71},{s * 0.35}" '
                         f'fill="none" stroke="#FFFFFF" stroke-width="{s * 0.11}" stroke-linecap="round" '
                         f'stroke-linejoin="round"/>')
    return svg(s, s, f'<rect x="0.5" y="0.5" width="{s - 1}" height="{s - 1}" rx="3.5" fill="none" '
                     f'stroke="#CCCCCC" stroke-width="1"/>')


def dot(size, colour):
    c = size / 2
    return svg(size, size, f'<circle cx="{c}" cy="{c}" r="{c - 1}" fill="{colour}"/>')


def bubble(size, colour):
    s = size
    return svg(s, s, f'<path d="M2,3 H15 V12 H7 L4,15 V12 H2 Z" fill="none" stroke="{colour}" '
                     f'stroke-width="1.4" stroke-linejoin="round"/>'
                     f'<path d="M5,7.5 H12" stroke="{colour}" stroke-width="1.4" stroke-linecap="round"/>')


def store_logo(w, h):
    # The app store's mark (shown only by hidden controls): a tile over a
    # short bar.
    tile = min(w, h - 40) if h > w else min(w, h)
    x = (w - tile) / 2
    body = (f'<rect x="{x}" y="0" width="{tile}" height="{tile}" rx="{tile * 0.22}" fill="{INK}"/>'
            f'<path d="M{x + tile * 0.3},{tile * 0.35} L{x + tile * 0.7},{tile * 0.5} '
            f'L{x + tile * 0.3},{tile * 0.65} Z" fill="#FFFFFF"/>')
    if h > w:
        body += f'<rect x="{w * 0.2}" y="{h - 24}" width="{w * 0.6}" height="12" rx="6" fill="{GREY}"/>'
    return svg(w, h, body)


def background(w, h, top, bottom):
    return svg(w, h, f'<rect width="{w}" height="{h}" fill="url(#bg)"/>', gradient("bg", top, bottom))


def images():
    out = {
        # The app's logo until the window has the app's own: the product mark.
        "app_logo.png": product_logo(104, 104),
        "arrow.png": chevron(16, False, INK),
        "bkg_custom_install.png": background(640, 144, "#FFFFFF", "#F7F7F7"),
        "bkg_main.png": background(640, 480, "#FFFFFF", "#F5F7FA"),
        "bkg_message.png": background(410, 200, "#FFFFFF", "#F7F7F7"),
        "bkg_sdk_main.png": background(606, 412, "#F2F6FF", "#FFFFFF"),
        "browse_btn_hover.png": folder(24, "#000000"),
        "browse_btn_normal.png": folder(24, "#333333"),
        "cancel_btn_hover.png": pill(104, 40, "#333333"),
        "cancel_btn_normal.png": pill(104, 40, "#000000"),
        "carousel_disable_btn.png": dot(12, "#D9D9D9"),
        "carousel_enable_btn.png": dot(12, INK),
        "close_btn_hover.png": cross(28, GREY, LIGHT),
        "close_btn_normal.png": cross(28, GREY),
        "confirm_btn_hover.png": pill(104, 40, "#E0E0E0"),
        "confirm_btn_normal.png": pill(104, 40, "#F0F0F0"),
        "custom_install_edit.png": round_rect(576, 48, 12, "#F5F5F5"),
        "disk_label_bkg.png": round_rect(40, 24, 6, "#F2F2F2"),
        "expand_down_btn_hover.png": chevron(512, False, "#333333"),
        "expand_down_btn_normal.png": chevron(512, False, INK),
        "expand_up_btn_hover.png": chevron(512, True, "#333333"),
        "expand_up_btn_normal.png": chevron(512, True, INK),
        "feedback_icon.png": bubble(17, "#0080FF"),
        "icon_background.png": svg(120, 120, '<circle cx="60" cy="60" r="60" fill="#FFFFFF"/>'
                                             '<circle cx="60" cy="60" r="59.5" fill="none" stroke="#E6E6E6"/>'),
        "install_grey.png": pill(192, 46, "#CCCCCC"),
        "main_app_btn_disable.png": pill(148, 42, "#CCCCCC"),
        "main_app_btn_hover.png": pill(148, 42, "#333333"),
        "main_app_btn_normal.png": pill(148, 42, "#000000"),
        "main_btn_disable.png": pill(192, 46, "#CCCCCC"),
        "main_btn_hover.png": pill(192, 46, "#333333"),
        "main_btn_normal.png": pill(192, 46, "#000000"),
        "pelrin_install_btn.png": pill(192, 46, "#000000"),
        "pelrin_install_btn_hover.png": pill(192, 46, "#333333"),
        "pelrin_logo.png": product_logo(512, 512),
        "pelrin_title.png": title_art(),
        "minimum_btn_hover.png": minus(28, GREY, LIGHT),
        "minimum_btn_normal.png": minus(28, GREY),
        "normal_opt.png": check_box(16, False, INK),
        "process_light.png": round_rect(614, 4, 2, "#000000"),
        "process_normal.png": round_rect(614, 4, 2, "#E5E5E5"),
        "sdk_cancel_btn_hover.png": pill(104, 36, "#E0E0E0"),
        "sdk_cancel_btn_normal.png": pill(104, 36, "#F0F0F0"),
        "sdk_confirm_btn_disable.png": pill(104, 36, "#CCCCCC"),
        "sdk_confirm_btn_hover.png": pill(104, 36, "#333333"),
        "sdk_confirm_btn_normal.png": pill(104, 36, "#000000"),
        "sdk_qiv.png": store_logo(104, 104),
        "select_checked.png": check_box(16, True, INK),
        "select_dir.png": folder(24, "#333333"),
        "select_opt.png": check_box(16, True, INK),
        "select_uncheck.png": check_box(16, False, INK),
        "update_right_now_hover.png": pill(148, 42, "#333333"),
        "update_right_now_normal.png": pill(148, 42, "#000000"),
        "qiv.png": store_logo(120, 160),
        "qiv_title.png": svg(240, 60, f'<rect x="0" y="22" width="240" height="16" rx="8" fill="{INK}"/>'),
    }
    for i in range(4):
        out[f"carousel_{i}.png"] = carousel(i)
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder_path = os.path.join(root, "resources", "skin", "img")
    os.makedirs(folder_path, exist_ok=True)
    art = images()
    if len(art) != 58:
        sys.exit(f"make-skin-svgs: {len(art)} images, the package holds 58")
    for name, text in sorted(art.items()):
        with open(os.path.join(folder_path, name[:-4] + ".svg"), "w", encoding="utf-8") as f:
            f.write(text)
    print(f"make-skin-svgs: wrote {len(art)} SVG files to {folder_path}")


if __name__ == "__main__":
    main()
