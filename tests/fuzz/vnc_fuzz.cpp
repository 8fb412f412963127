// What a VNC viewer sends, from its version text on: a client of the server on one end of a
// socket pair, run by the event loop as a real connection is, with the server's framebuffer
// updates in between (the display drawn, resized and copied), so the client's pixel formats and
// encodings reach the encoders.
//
// The first byte: bits 0-1 the security type (none, VNC authentication, VeNCrypt with TLS
// without certificates, none), bit 2 the harness answers the VNC challenge itself (so the rest
// reaches the client messages), bit 3 a 16-bit display in place of a 32-bit one. Then steps: a
// byte below 0x80 is that many bytes for the socket; 0x80 | k is a display step k (0 draw and
// update a rectangle from the next four bytes, 1 resize to the next two, 2 copy a rectangle
// from the next six, others a refresh alone).
//
// With ORVA_FUZZ_WRITE_SEEDS=DIR the harness writes its seeds into DIR and exits.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/event-loop.h"
#include "core/settings.h"
#include "core/timer.h"
#include "seed_files.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/vnc-int.h"
#include "ui/vnc.h"

namespace {

constexpr const char *PASSWORD = "fuzzword";

DisplayHub hub;
PixelSurface *surface;
std::vector<uint8_t> pixels;
VncServer *vd;

void resize(int w, int h, int bpp)
{
    pixels.assign(size_t(w) * h * (bpp / 8), 0x5a);
    PixelSurface *old = surface;
    surface = surface_create_from_data(w, h, bpp, w * (bpp / 8), pixels.data());
    hub.surface = surface;
    display_resize(&hub);
    if (old)
        default_surface_allocator.free(old);
}

// What the server wrote is read and dropped, so its socket never fills.
void drain(int peer)
{
    uint8_t buf[65536];
    while (recv(peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

VncState *client() { return vd->clients; }

// The right response to the challenge the server sent, as a viewer knowing the password makes it.
void answer_challenge(int peer, const VncState *vs)
{
    uint8_t response[16];
    vnc_auth_vnc_expected_response(PASSWORD, vs->challenge, response);
    (void)!send(peer, response, sizeof(response), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void refresh(int peer)
{
    if (!vd->timer)
        return;
    vnc_refresh(vd);
    if (vd->timer)   // gone with the last client
        timer_cancel(vd->timer);   // the harness paces the refreshes, not the wall clock
    drain(peer);
}

void display_step(uint8_t kind, const uint8_t *p, size_t left, int bpp, int peer)
{
    int w = surface->width, h = surface->height;
    switch (kind) {
    case 0:
        if (left >= 4) {
            int x = p[0] % w, y = p[1] % h;
            int rw = 1 + p[2] % (w - x), rh = 1 + p[3] % (h - y);
            int bytes = bpp / 8;
            for (int row = y; row < y + rh; row++)
                for (int i = x * bytes; i < (x + rw) * bytes; i++)
                    pixels[size_t(row) * w * bytes + i] = uint8_t(p[i % 4] + row * 7 + i);
            display_update(&hub, x, y, rw, rh);
        }
        break;
    case 1:
        if (left >= 2)
            resize(1 + p[0], 1 + p[1], bpp);
        break;
    case 2:
        if (left >= 6) {
            int sx = p[0] % w, sy = p[1] % h, dx = p[2] % w, dy = p[3] % h;
            int cw = 1 + p[4] % (w - std::max(sx, dx)), ch = 1 + p[5] % (h - std::max(sy, dy));
            display_copy_rect(&hub, sx, sy, dx, dy, cw, ch);
        }
        break;
    default:
        break;
    }
    refresh(peer);
}

size_t display_step_size(uint8_t kind) { return kind == 0 ? 4 : kind == 1 ? 2 : kind == 2 ? 6 : 0; }

void write_seeds(const std::string &dir)
{
    auto u16 = [](std::vector<uint8_t> &v, int x) {
        v.push_back(uint8_t(x >> 8));
        v.push_back(uint8_t(x));
    };
    // Socket bytes as steps of at most 127.
    auto bytes = [](std::vector<uint8_t> &v, const std::vector<uint8_t> &b) {
        for (size_t at = 0; at < b.size(); at += 127) {
            size_t n = std::min<size_t>(127, b.size() - at);
            v.push_back(uint8_t(n));
            v.insert(v.end(), b.begin() + long(at), b.begin() + long(at + n));
        }
    };
    std::vector<uint8_t> version = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
    // After the handshake: pixel format, encodings, a full and an incremental request, keys,
    // pointer, cut text, and the audio and extended key messages.
    auto messages = [&](int bpp, bool big_endian) {
        std::vector<uint8_t> m = {0, 0, 0, 0, uint8_t(bpp), uint8_t(bpp == 8 ? 8 : 24), uint8_t(big_endian), 1};
        u16(m, bpp == 8 ? 7 : 255);
        u16(m, bpp == 8 ? 7 : 255);
        u16(m, bpp == 8 ? 3 : 255);
        m.insert(m.end(), {uint8_t(bpp == 8 ? 0 : 16), uint8_t(bpp == 8 ? 3 : 8), uint8_t(bpp == 8 ? 6 : 0), 0, 0, 0});
        std::vector<int32_t> encs = {VNC_ENCODING_HEXTILE, VNC_ENCODING_ZLIB, VNC_ENCODING_COPYRECT,
                                     VNC_ENCODING_DESKTOPRESIZE, VNC_ENCODING_POINTER_TYPE_CHANGE,
                                     VNC_ENCODING_EXT_KEY_EVENT, VNC_ENCODING_AUDIO, VNC_ENCODING_WMVi,
                                     VNC_ENCODING_COMPRESSLEVEL0 + 5, VNC_ENCODING_QUALITYLEVEL0 + 3,
                                     VNC_ENCODING_RAW};
        m.insert(m.end(), {2, 0});
        u16(m, int(encs.size()));
        for (int32_t e : encs) {
            u16(m, int(uint32_t(e) >> 16));
            u16(m, int(uint32_t(e) & 0xffff));
        }
        m.push_back(3);
        m.push_back(0);
        u16(m, 0);
        u16(m, 0);
        u16(m, 64);
        u16(m, 48);
        m.push_back(3);
        m.push_back(1);
        u16(m, 8);
        u16(m, 8);
        u16(m, 16);
        u16(m, 16);
        m.insert(m.end(), {4, 1, 0, 0, 0, 0, 0, 0x61, 4, 0, 0, 0, 0, 0, 0, 0x61});
        m.insert(m.end(), {5, 1, 0, 10, 0, 20, 5, 0, 0, 30, 0, 40});
        m.insert(m.end(), {6, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'});
        m.insert(m.end(), {255, 1, 0, 2, 1, 0, 0, 0, 2, 0, 0, 0, 0x1e, 0, 0, 0, 0x1e});
        m.insert(m.end(), {255, 1, 0, 2, 1, 0, 0, 0, 2, 0, 0, 0, 0x1e, 0, 0, 0, 0x1e});
        m.insert(m.end(), {255, 1, 0, 1, 255, 1, 0, 0});
        return m;
    };
    struct Seed {
        const char *name;
        uint8_t config;
        std::vector<uint8_t> handshake;
        int bpp;
        bool big_endian;
    };
    const Seed seeds[] = {
        {"none-3.8-32bpp", 0, {1, 1}, 32, false},
        {"none-3.8-16bpp-big-endian", 0x08, {1, 1}, 16, true},
        {"none-3.3-8bpp", 0, {}, 8, false},
        {"vnc-answered-3.8", 0x05, {2}, 32, false},
        {"vnc-wrong-answer-3.8", 0x01, {2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 32, false},
        {"vencrypt-3.8", 0x02, {19, 0, 2, 0, 0, 1, 1, 0x16, 3, 1, 0, 5}, 32, false},
    };
    for (const Seed &s : seeds) {
        std::vector<uint8_t> in = {s.config};
        std::vector<uint8_t> hello = version;
        if (std::string(s.name).find("3.3") != std::string::npos)
            hello[10] = '3';
        bytes(in, hello);
        if (!s.handshake.empty())
            bytes(in, s.handshake);
        std::vector<uint8_t> init = {1};   // ClientInit, shared
        bytes(in, init);
        bytes(in, messages(s.bpp, s.big_endian));
        in.insert(in.end(), {0x80, 3, 5, 40, 30, 0x82, 0, 0, 8, 8, 20, 20, 0x81, 90, 70, 0x80, 0, 0, 200, 200});
        bytes(in, {3, 1, 0, 0, 0, 0, 0, 90, 0, 70});
        in.push_back(0x83);
        write_seed(dir, s.name, in);
    }
    exit(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);   // as the start-up does: a viewer gone is an error return, not an end
    clocks_init();
    settings.data_dir = ORVA_SOURCE_DIR "/data";
    hub.allocator = &default_surface_allocator;
    vnc_display_setup(&hub);
    vd = vnc_server;
    resize(64, 48, 32);
    if (const char *seeds = getenv("ORVA_FUZZ_WRITE_SEEDS"))
        write_seeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t config = data[0];
    static const int auths[] = {VNC_AUTH_NONE, VNC_AUTH_VNC, VNC_AUTH_VENCRYPT, VNC_AUTH_NONE};
    vd->auth = auths[config & 3];
    vd->subauth = vd->auth == VNC_AUTH_VENCRYPT ? int(VNC_AUTH_VENCRYPT_TLSNONE) : int(VNC_AUTH_INVALID);
    vnc_set_password(&hub, vd->auth == VNC_AUTH_VNC ? PASSWORD : nullptr);
    bool answer = config & 4;
    int bpp = config & 8 ? 16 : 32;
    resize(64, 48, bpp);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    int peer = fds[1];
    vnc_client_attach(vd, fds[0]);
    if (vd->timer)
        timer_cancel(vd->timer);
    drain(peer);
    bool answered = false;

    for (size_t at = 1; at < size && client();) {
        uint8_t step = data[at++];
        if (step & 0x80) {
            uint8_t kind = step & 0x7f;
            size_t need = display_step_size(kind);
            display_step(kind, data + at, size - at, bpp, peer);
            at += std::min(need, size - at);
            continue;
        }
        size_t n = std::min<size_t>(step, size - at);
        if (n)   // refused once the server has closed its end
            (void)!send(peer, data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        at += n;
        main_loop_wait(0);
        drain(peer);
        VncState *vs = client();
        if (answer && !answered && vs && vd->auth == VNC_AUTH_VNC && vs->read_handler_expect == 16) {
            answered = true;
            answer_challenge(peer, vs);
            main_loop_wait(0);
            drain(peer);
        }
    }
    // The viewer leaves: the server sees the end of its stream and lets the client go.
    close(peer);
    for (int i = 0; i < 4 && client(); i++)
        main_loop_wait(0);
    if (VncState *vs = client()) {
        vnc_client_error(vs);
        vnc_client_finish(vs);
    }
    return 0;
}
