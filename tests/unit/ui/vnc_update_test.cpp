// The VNC server's update logic on a hub of its own, with a client on one end of a socket pair:
// the rectangles built from dirty runs, full-line resends of a request, the partial last column,
// and the refresh interval's growth and halving.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/cutils.h"
#include "core/settings.h"
#include "core/timer.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/vnc-int.h"
#include "ui/vnc.h"

namespace {

// Runs the VNC server's update code against a real client state whose socket's other end, `peer`,
// the test holds. Tests set dirty bits or make requests, call vnc_update_client() or
// vnc_refresh(), and then rects() drains the socket and parses what was sent. Since rects()
// expects a single update at the start of the data, earlier output has to be drained with
// read_all() first. The fixture owns the pixels, the surface and the server's memory, and releases
// them after the client.
struct Rect {
    int x, y, w, h, enc;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h && enc == o.enc; }
};

struct VncUpdateTest : testing::Test {
    DisplayHub hub{};
    PixelSurface *surface = nullptr;
    std::vector<uint8_t> pixels;
    VncServer *vd = nullptr;
    VncState *vs = nullptr;
    int peer = -1;

    void SetUp() override
    {
        clocks_init();
        settings.data_dir = ORVA_BUILD_DIR "/share/orva";
        hub.allocator = &default_surface_allocator;
        vnc_display_setup(&hub);
        vd = vnc_server;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        // The server needs a picture before the client arrives, because attaching already runs a
        // refresh pass.
        resize(64, 32);
        vnc_client_attach(vd, fds[0]);
        vs = vd->clients;
        read_all();   // the version text
        // The test sets by hand what a client's messages would otherwise settle: that it wants
        // updates, and a pixel format equal to the hub's. Pixels are then copied unconverted,
        // which lets rects() work out their size from the hub's format.
        vs->need_update = 1;
        vs->write_pixels = vnc_write_pixels_copy;
        vs->clientds = *hub.surface;
    }
    void TearDown() override
    {
        vnc_client_error(vs);
        vnc_client_finish(vs);
        close(peer);
        mem_free(vd->server->data);
        mem_free(vd->server);
        mem_free(vd->guest);
        vnc_server = nullptr;
        surface_free();
    }
    void surface_free()
    {
        if (surface)
            default_surface_allocator.free(surface);
    }
    void resize(int w, int h)
    {
        pixels.assign(size_t(w) * h * 4, 0);
        // Assigning may move the pixel buffer, so a new surface is always built on it. The old one
        // is freed only after the hub has switched and its listeners have been told.
        PixelSurface *old = surface;
        surface = surface_create_from_data(w, h, 32, w * 4, pixels.data());
        hub.surface = surface;
        display_resize(&hub);
        if (old)
            default_surface_allocator.free(old);
    }
    std::vector<uint8_t> read_all()
    {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        // Flushing and reading alternate because the socket may hold less than the server has
        // queued; each read makes room for the next flush.
        for (;;) {
            vnc_flush(vs);
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // The rectangles of one FramebufferUpdate of raw or pseudo rectangles.
    std::vector<Rect> rects()
    {
        std::vector<uint8_t> d = read_all();
        std::vector<Rect> r;
        if (d.size() < 4 || d[0] != 0)
            return r;
        size_t at = 4;
        int bpp = hub.surface->pf.bytes_per_pixel;
        for (int i = 0; i < (d[2] << 8 | d[3]) && at + 12 <= d.size(); i++) {
            auto u16 = [&](size_t o) { return d[at + o] << 8 | d[at + o + 1]; };
            // The encoding is signed, as pseudo-encodings are negative. The high half is shifted
            // as unsigned to keep the top bit from overflowing an int.
            Rect one{u16(0), u16(2), u16(4), u16(6), int32_t(uint32_t(u16(8)) << 16 | u16(10))};
            r.push_back(one);
            // Only raw rectangles (encoding 0) carry pixels here: 64x32 at 4 bytes is 12 + 8192
            // bytes. Another encoding with a payload would put the parser out of step.
            at += 12 + (one.enc == 0 ? size_t(one.w) * one.h * bpp : 0);
        }
        return r;
    }
    void dirty_all() { memset(vs->dirty, 0xff, sizeof(vs->dirty)); }
};

TEST_F(VncUpdateTest, AWhollyDirtyPictureIsOneRectangle)
{
    vnc_refresh_server_surface(vd);
    read_all();
    // This also sets bits beyond the 64 pixel width, yet the rectangle must end at the picture's
    // edge.
    dirty_all();
    EXPECT_EQ(vnc_update_client(vs, 1), 1);
    EXPECT_EQ(rects(), std::vector<Rect>({{0, 0, 64, 32, 0}}));
}

TEST_F(VncUpdateTest, RunsExtendDownwardsAndRequestsResendWholeLines)
{
    vs->dirty[3][0] = 0x6;   // columns 1 and 2 of lines 3 and 4
    vs->dirty[4][0] = 0x6;
    vs->dirty[4][0] |= 0x8;  // and column 3 of line 4 after that run went down
    EXPECT_EQ(vnc_update_client(vs, 1), 2);
    EXPECT_EQ(rects(), std::vector<Rect>({{16, 3, 32, 2, 0}, {48, 4, 16, 1, 0}}));
    vnc_framebuffer_update_request(vs, 0, 5, 10, 10, 10);
    EXPECT_EQ(vnc_update_client(vs, 0), 1) << "a forced update goes out with nothing dirty";
    EXPECT_EQ(rects(), std::vector<Rect>({{0, 10, 64, 10, 0}}));
    EXPECT_EQ(vnc_update_client(vs, 0), 0) << "and only once";
    EXPECT_TRUE(rects().empty());
}

TEST_F(VncUpdateTest, ThePartialLastColumnIsSent)
{
    // 1400 / 16 is 87.5, so the 88th column is only 8 pixels wide and must be neither dropped nor
    // sent as 16.
    resize(1400, 2);
    read_all();
    vnc_framebuffer_update_request(vs, 0, 0, 0, 1400, 2);
    EXPECT_EQ(vnc_update_client(vs, 0), 1);
    EXPECT_EQ(rects(), std::vector<Rect>({{0, 0, 1400, 2, 0}}));
    // Beyond 2048 pixels the picture is clipped to the dirty maps.
    resize(2100, 1);
    read_all();
    vnc_framebuffer_update_request(vs, 0, 0, 0, 2100, 1);
    EXPECT_EQ(vnc_update_client(vs, 0), 1);
    EXPECT_EQ(rects(), std::vector<Rect>({{0, 0, 2048, 1, 0}}));
}

TEST_F(VncUpdateTest, TheIntervalGrowsWhileIdleAndHalvesWhileBusy)
{
    // Attaching ran one pass already, an idle one.
    EXPECT_EQ(vd->timer_interval, 80);
    vnc_refresh(vd);
    // An idle pass adds 50 ms.
    EXPECT_EQ(vd->timer_interval, 130);
    read_all();
    std::vector<int> seen;
    for (int i = 0; i < 4; i++) {
        // Each round flips a byte of another pixel, all four within the first 16, so the content
        // really changes every time.
        pixels[i * 4] ^= 0xff;   // a change in column 0 of line 0
        display_update(&hub, 0, 0, 1, 1);
        vnc_refresh(vd);
        read_all();
        seen.push_back(vd->timer_interval);
    }
    // 130 is halved to 65 and then 32; the next half, 16, is raised to the minimum of 30.
    EXPECT_EQ(seen, std::vector<int>({65, 32, 30, 30}));
    for (int i = 0; i < 40; i++)
        vnc_refresh(vd);
    // 40 idle passes from 30 would reach 2030, so this also checks the upper limit.
    EXPECT_EQ(vd->timer_interval, 2000);
}

} // namespace
