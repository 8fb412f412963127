// The VNC server on a display hub with a known picture, for the protocol and viewer tests.
// It prints "ready" once listening, then "key XX" for every scancode and "mouse DX DY DZ B" for
// every pointer event the server delivers, and takes commands on standard input, one a line:
//   fill X Y W H RRGGBB     paint a rectangle and report it as an update
//   copy SX SY DX DY W H    move a rectangle as an adapter's blitter would, reported as a copy
//   resize W H              a new 32-bit surface of that size, painted with the picture again
//   depth BPP               the same size at 8, 16 or 32 bits per pixel, painted again
//   dump PATH               the hub's picture as a PPM file, then "dumped"
//   info                    the status query as JSON, one line
//   password TEXT | nopassword
// Usage: vnc-test-server --data DATADIR --display STRING [--password TEXT] [--absolute]
//        [--allow PATTERN] [--deny PATTERN] [--policy allow|deny] [--keymap LANGUAGE]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/event-loop.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/timer.h"
#include "json/json-emitter.h"
#include "json/oobject.h"
#include "json/ostring.h"
#include "ui/acl.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/input.h"
#include "ui/vnc.h"

namespace {

DisplayHub *hub;
bool done;
std::string line;

// The picture: areas that give each hextile tile kind (uniform, two colours, many colours, and
// many small runs that go raw) and a gradient that changes every pixel.
uint32_t picture(int x, int y)
{
    if (y < 64) {
        if (x < 160)
            return 0x203040;                                          // uniform
        if (x < 320)
            return ((x / 3 + y / 5) % 2) ? 0xffffff : 0x000080;       // two colours
        if (x < 480)
            return uint32_t((x * 37 + y * 11) % 3) * 0x405060;        // three colours, small runs
        return ((x + y) % 2) ? 0xff0000 : ((x % 3) ? 0x00ff00 : 0x0000ff);
    }
    return uint32_t(((x * 255 / 640) << 16) | ((y * 255 / 480) << 8) | ((x ^ y) & 0xff));
}

uint32_t pack(const PixelLayout &pf, uint32_t rgb)
{
    uint32_t r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
    if (pf.bits_per_pixel == 8)
        return (r & 0xe0) | (g >> 3 & 0x1c) | (b >> 6);  // 3-3-2
    return ((r >> (8 - pf.rbits)) << pf.rshift) | ((g >> (8 - pf.gbits)) << pf.gshift) |
           ((b >> (8 - pf.bbits)) << pf.bshift);
}

void put_pixel(PixelSurface *s, int x, int y, uint32_t rgb)
{
    uint8_t *p = s->data + size_t(y) * s->linesize + size_t(x) * s->pf.bytes_per_pixel;
    uint32_t v = pack(s->pf, rgb);
    memcpy(p, &v, s->pf.bytes_per_pixel);
}

uint32_t get_rgb(PixelSurface *s, int x, int y)
{
    uint8_t *p = s->data + size_t(y) * s->linesize + size_t(x) * s->pf.bytes_per_pixel;
    uint32_t v = 0;
    memcpy(&v, p, s->pf.bytes_per_pixel);
    const PixelLayout &pf = s->pf;
    auto component = [&](uint32_t mask, int shift, int bits) {
        uint32_t c = (v & mask) >> shift;
        return bits ? (c << (8 - bits)) & 0xff : 0;
    };
    return component(pf.rmask, pf.rshift, pf.rbits) << 16 | component(pf.gmask, pf.gshift, pf.gbits) << 8 |
           component(pf.bmask, pf.bshift, pf.bbits);
}

void paint()
{
    PixelSurface *s = hub->surface;
    for (int y = 0; y < s->height; y++)
        for (int x = 0; x < s->width; x++)
            put_pixel(s, x, y, picture(x, y));
}

// An 8-bit 3-3-2 layout, which the display code has no default for.
PixelLayout layout_332()
{
    PixelLayout pf{};
    pf.bits_per_pixel = 8, pf.bytes_per_pixel = 1, pf.depth = 8;
    pf.rmask = 0xe0, pf.gmask = 0x1c, pf.bmask = 0x03;
    pf.rshift = 5, pf.gshift = 2, pf.bshift = 0;
    pf.rmax = 7, pf.gmax = 7, pf.bmax = 3;
    pf.rbits = 3, pf.gbits = 3, pf.bbits = 2;
    return pf;
}

void new_surface(int width, int height, int bpp)
{
    PixelSurface *old = hub->surface;
    int linesize = width * (bpp / 8);
    auto *data = static_cast<uint8_t *>(calloc(size_t(linesize) * height + 1, 1));
    PixelSurface *s = surface_create_from_data(width, height, bpp, linesize, data);
    if (bpp == 8)
        s->pf = layout_332();
    s->flags = SURFACE_OWNS_DATA;
    hub->surface = s;
    if (old) {
        if (old->flags & SURFACE_OWNS_DATA)
            free(old->data);
        free(old);
    }
    paint();
    display_resize(hub);
    display_update(hub, 0, 0, width, height);
}

void dump(const char *path)
{
    PixelSurface *s = hub->surface;
    FILE *f = fopen(path, "wb");
    if (!f)
        return;
    fprintf(f, "P6\n%d %d\n255\n", s->width, s->height);
    for (int y = 0; y < s->height; y++)
        for (int x = 0; x < s->width; x++) {
            uint32_t rgb = get_rgb(s, x, y);
            uint8_t px[3] = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
            fwrite(px, 3, 1, f);
        }
    fclose(f);
}

void command(const char *text)
{
    int a, b, c, d, e, f;
    unsigned rgb;
    char arg[4096];
    PixelSurface *s = hub->surface;
    if (sscanf(text, "fill %d %d %d %d %x", &a, &b, &c, &d, &rgb) == 5) {
        for (int y = b; y < b + d && y < s->height; y++)
            for (int x = a; x < a + c && x < s->width; x++)
                put_pixel(s, x, y, rgb);
        display_update(hub, a, b, c, d);
    } else if (sscanf(text, "copy %d %d %d %d %d %d", &a, &b, &c, &d, &e, &f) == 6) {
        int bpp = s->pf.bytes_per_pixel;
        for (int i = 0; i < f; i++) {
            int y = b > d ? i : f - 1 - i;
            memmove(s->data + size_t(d + y) * s->linesize + size_t(c) * bpp,
                    s->data + size_t(b + y) * s->linesize + size_t(a) * bpp, size_t(e) * bpp);
        }
        display_copy_rect(hub, a, b, c, d, e, f);
    } else if (sscanf(text, "resize %d %d", &a, &b) == 2) {
        new_surface(a, b, 32);
    } else if (sscanf(text, "depth %d", &a) == 1) {
        new_surface(s->width, s->height, a);
    } else if (sscanf(text, "dump %4095s", arg) == 1) {
        dump(arg);
        printf("dumped\n");
    } else if (!strcmp(text, "info")) {
        OObject *data = nullptr;
        do_info_vnc(nullptr, &data);
        if (data) {
            OString *json = oobject_render_json(data);
            printf("%s\n", ostring_cstr(json));
            oobject_decref(json);
            oobject_decref(data);
        } else {
            printf("null\n");
        }
    } else if (sscanf(text, "password %4095s", arg) == 1) {
        vnc_set_password(hub, arg);
    } else if (!strcmp(text, "nopassword")) {
        vnc_set_password(hub, "");
    } else {
        printf("unknown command: %s\n", text);
    }
    fflush(stdout);
}

void stdin_read(void *)
{
    char buf[4096];
    ssize_t n = read(0, buf, sizeof(buf));
    if (n <= 0) {
        done = true;
        fd_handler_set(0, nullptr, nullptr, nullptr);
        return;
    }
    line.append(buf, size_t(n));
    size_t nl;
    while ((nl = line.find('\n')) != std::string::npos) {
        std::string one = line.substr(0, nl);
        line.erase(0, nl + 1);
        command(one.c_str());
    }
}

void key(void *, int keycode)
{
    printf("key %02x\n", keycode);
    fflush(stdout);
}

void mouse(void *, int dx, int dy, int dz, int buttons)
{
    printf("mouse %d %d %d %d\n", dx, dy, dz, buttons);
    fflush(stdout);
}

void hw_update(void *) {}
void hw_invalidate(void *) { display_update(hub, 0, 0, hub->surface->width, hub->surface->height); }

int usage()
{
    fprintf(stderr, "usage: vnc-test-server --data DIR --display STRING [--password TEXT] [--absolute] "
                    "[--allow PATTERN] [--deny PATTERN] [--policy allow|deny] [--keymap LANGUAGE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *display = nullptr, *password = nullptr, *policy = nullptr;
    int absolute = 0;
    struct Rule {
        int deny;
        const char *match;
    } rules[32];
    int nrules = 0;
    for (int i = 1; i < argc; i++) {
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(argv[i], "--absolute")) {
            absolute = 1;
        } else if (!next) {
            return usage();
        } else if (!strcmp(argv[i], "--data")) {
            settings.data_dir = argv[++i];
        } else if (!strcmp(argv[i], "--display")) {
            display = argv[++i];
        } else if (!strcmp(argv[i], "--password")) {
            password = argv[++i];
        } else if (!strcmp(argv[i], "--keymap")) {
            settings.keyboard_layout = argv[++i];
        } else if (!strcmp(argv[i], "--policy")) {
            policy = argv[++i];
        } else if ((!strcmp(argv[i], "--allow") || !strcmp(argv[i], "--deny")) && nrules < 32) {
            rules[nrules++] = {argv[i][2] == 'd', argv[i + 1]};
            i++;
        } else {
            return usage();
        }
    }
    if (!display || !settings.data_dir)
        return usage();
    signal(SIGPIPE, SIG_IGN);
    clocks_init();

    hub = graphic_console_init(hw_update, hw_invalidate, nullptr, nullptr, nullptr);
    vnc_display_setup(hub);
    new_surface(640, 480, 32);
    if (vnc_open_display(hub, display) < 0)
        return 1;
    if (password)
        vnc_set_password(hub, password);
    AccessList *acl = acl_find("vnc.x509dname");
    if (acl) {
        for (int i = 0; i < nrules; i++)
            acl_append_entry(acl, rules[i].deny, rules[i].match);
        if (policy)
            acl->defaultDeny = !strcmp(policy, "deny");
    }
    input_set_keyboard_handler(key, nullptr);
    input_add_mouse_handler(mouse, nullptr, absolute, "test mouse");
    fd_handler_set(0, stdin_read, nullptr, nullptr);
    char *addr = vnc_display_local_addr(hub);
    printf("ready %s\n", addr ? addr : "unix");
    free(addr);
    fflush(stdout);
    while (!done)
        main_loop_wait(100);
    return 0;
}
